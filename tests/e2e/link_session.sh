#!/usr/bin/env bash
# An encrypted session and the trace log of a real session over the virtual reader:
# the program loads the keys qvcard was given, opens a session, echoes a text inside it
# and one outside it. The trace shows the answer-to-reset, the command bytes in the
# clear outside the session only, and the answers.
#
# usage: link_session.sh BIN_DIR
set -u
test_name=link_session
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_session.qvs || exit 1
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

hexOf() { printf '%s' "$1" | od -An -tx1 | tr 'a-f' 'A-F' | tr -s ' \n' ' ' | sed 's/ $//'; }

for protocol in 0 1; do
    start_card "$work/card.log" --protocol "$protocol" --keys "$work/keys.def" || continue
    run_program "T=$protocol" "out$protocol.txt" link_session
    expect_output "T=$protocol" "$(printf '9000\n9000 22\n6106 secret\n9000 0\n9000 plain')" "out$protocol.txt"
    stop_card

    trace="$work/trace.txt"
    [ "$(head -1 "$trace")" = "Port 201" ] || fail "T=$protocol: trace starts with $(head -1 "$trace")"
    grep -q "^ATR: 3B" "$trace" || fail "T=$protocol: no answer-to-reset in the trace"
    grep "^->" "$trace" | grep -q "$(hexOf plain)" || fail "T=$protocol: the clear command is not in the trace"
    if grep "^->" "$trace" | grep -q "$(hexOf secret)"; then
        fail "T=$protocol: the session's command went out in the clear"
    fi
    grep -q "^<-" "$trace" || fail "T=$protocol: no answers in the trace"
    grep -qv "^Port\|^ATR:\|^->\|^<-" "$trace" && fail "T=$protocol: other lines in the trace"
    # The whole trace, line for line: the card's random bytes and the program's are fixed,
    # so the encrypted bytes are too.
    diff "$here/link_session.trace$protocol" "$trace" >"$work/diff" || fail "T=$protocol trace:
$(cat "$work/diff")"
done
