#!/usr/bin/env bash
# Library 192 functions 240 (raw exchange) and 241 (parity error) against qvcard under
# T=0 and T=1, with the card pulled out and with none: the bytes reach the card as they
# are (a T=0 header, a whole T=1 block), the answer comes back whole or not at all,
# success leaves the status word alone and a failure puts its status there.
#
# usage: link_raw.sh BIN_DIR
set -u
test_name=link_raw
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_raw.qvs link_hex.qvs || exit 1

# Read 3 bytes from 41: under T=0 the header, answered with the procedure byte, the data
# and 90 00; under T=1 an I-block (NAD, PCB, LEN, the command, LRC) and the card's block.
request=("00 CA 41 03 03" "00 00 05 00 CA 41 03 03 8E")
answer=("06 CA4142439000" "09 0000054142439000D5")

# run LOG REQUEST QVCARD-ARGS...: runs the program against qvcard; output in $work/out.txt.
run() {
    local log=$1 bytes=$2
    shift 2
    start_card "$log" "$@" || return 1
    local byte
    for byte in $bytes; do printf '%b' "\\x$byte"; done >"$work/raw.bin"
    run_program "$*" out.txt link_raw
    stop_card
}

for protocol in 0 1; do
    log="$work/card$protocol.log"
    run "$log" "${request[protocol]}" --protocol "$protocol" || continue
    diff <(printf '6796 00\n9000\n1234\n1234 %s\n6782 00\n' "${answer[protocol]}") "$work/out.txt" \
        >"$work/diff" || fail "T=$protocol output:
$(cat "$work/diff")"
    grep -q -- "-> ${request[protocol]} |" "$log" || fail "T=$protocol: the bytes did not reach the card as they were"
    grep -q "vrmGenerateParityError link .* | result 4 (done)" "$log" ||
        fail "T=$protocol: no parity error in the log"
done

# The card pulled out at its first command, then not there at all. The virtual reader
# sees only whether qvcard is there: without a reset card it refuses 240 itself (67 96).
log="$work/pulled.log"
if run "$log" "${request[0]}" --pull-after 0; then
    diff <(printf '6796 00\n9000\n1234\n6793 00\n6796 00\n') "$work/out.txt" >"$work/diff" ||
        fail "card pulled:
$(cat "$work/diff")"
    grep -q -- "-> ${request[0]} | result 5 (no card)" "$log" || fail "card pulled: the exchange is not in the log"
fi
log="$work/nocard.log"
if run "$log" "${request[0]}" --no-card; then
    diff <(printf '6796 00\n6792\n6792\n6796 00\n6796 00\n') "$work/out.txt" >"$work/diff" ||
        fail "without a card:
$(cat "$work/diff")"
    grep -q "vrmGenerateParityError link .* | result 5 (no card)" "$log" ||
        fail "without a card: the parity error request is not in the log"
fi
