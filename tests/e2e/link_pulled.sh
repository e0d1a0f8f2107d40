#!/usr/bin/env bash
# The simulated reader goes away while qvrun waits for a command's answer: qvcard is
# killed while it holds the command. The program sees swCardPulled (6793) and then no
# card (6792); the shared block stays usable for the next qvcard.
#
# usage: link_pulled.sh BIN_DIR
set -u
test_name=link_pulled
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_pulled.qvs || exit 1

start_card "$work/card.log" --pause-after 0 || exit 1
QVPORT=201 timeout 60 "$work/link_pulled" >"$work/out.txt" 2>&1 </dev/null &
program=$!
wait_until 20 grep -q "COM201 paused" "$work/card.log" || fail "the command never reached qvcard"
kill -KILL "$card_pid"
wait "$card_pid" 2>/dev/null
wait "$program"
status=$?
[ $status -eq 0 ] || fail "exit code $status"
diff <(printf '9000\n6793\n6792\n') "$work/out.txt" >"$work/diff" || fail "output:
$(cat "$work/diff")"

# A card pulled out by qvcard itself: the command sees it gone, while the simulated
# reader is still there for the status call.
start_card "$work/card2.log" --pull-after 0 || exit 1
QVPORT=201 timeout 60 "$work/link_pulled" >"$work/out2.txt" 2>&1 </dev/null
diff <(printf '9000\n6793\n9000\n') "$work/out2.txt" >"$work/diff" || fail "pulled by qvcard:
$(cat "$work/diff")"
kill -TERM "$card_pid"
wait "$card_pid"

# The next qvcard and qvrun work on the same block.
start_card "$work/card3.log" || exit 1
QVPORT=201 timeout 60 "$work/link_pulled" >"$work/out3.txt" 2>&1 </dev/null
diff <(printf '9000\n9000\n9000\n') "$work/out3.txt" >"$work/diff" || fail "after the kill:
$(cat "$work/diff")"
kill -TERM "$card_pid"
wait "$card_pid"
