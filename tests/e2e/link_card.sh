#!/usr/bin/env bash
# qvrun against qvcard over the virtual reader: calls 69-71 and the card-command modes
# under T=0 and T=1, the same calls without a simulated reader, and the message log.
#
# usage: link_card.sh BIN_DIR
set -u
test_name=link_card
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_card.qvs || exit 1

expected="9000 Quorvantine Virtual Card Reader COM201
9000
9000 Tessaline
9000 hello card
9000 hello card
ABC9000
9000
6D00"

for protocol in 0 1; do
    start_card "$work/card$protocol.log" --protocol "$protocol" || continue
    run_program "T=$protocol" "out$protocol.txt" link_card
    expect_output "T=$protocol" "$expected" "out$protocol.txt"
    stop_card
    grep -q "^COM201 vrmResetCard link 7 | result 4 (done) <- 3B" "$work/card$protocol.log" ||
        fail "T=$protocol: the reset is not in the log"
done

# Without a simulated reader: the name is there, the card is not.
QVPORT=201 timeout 60 "$work/link_card" >"$work/none.txt" 2>&1 </dev/null
head -3 "$work/none.txt" | diff <(printf '9000 Quorvantine Virtual Card Reader COM201\n6792\n6792\n') - >"$work/diff" ||
    fail "without qvcard:
$(cat "$work/diff")"
