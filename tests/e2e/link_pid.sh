#!/usr/bin/env bash
# Two executors on one machine: while the first holds the executor's participant number
# (PID 9), a second one's virtual reader gets 67C5; once the first has ended, the next
# one gets the card again.
#
# usage: link_pid.sh BIN_DIR
set -u
test_name=link_pid
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_hold.qvs || exit 1
start_card "$work/card.log" || exit 1

mkfifo "$work/input"
QVPORT=201 timeout 60 "$work/link_hold" <"$work/input" >"$work/first.txt" 2>&1 &
first=$!
exec 3>"$work/input"
wait_until 20 grep -q "vrmResetCard" "$work/card.log" || fail "the first executor did not reset the card"

QVPORT=201 timeout 60 "$work/link_hold" >"$work/second.txt" 2>&1 </dev/null
grep -q "^67C5" "$work/second.txt" || fail "second executor: $(cat "$work/second.txt")"

echo "go on" >&3
exec 3>&-
wait "$first"
status=$?
[ $status -eq 0 ] || fail "first executor: exit code $status"
grep -q "^9000" "$work/first.txt" || fail "first executor: $(cat "$work/first.txt")"
grep -q "done" "$work/first.txt" || fail "first executor did not end: $(cat "$work/first.txt")"

QVPORT=201 timeout 60 "$work/link_hold" >"$work/third.txt" 2>&1 <<<"line"
grep -q "^9000" "$work/third.txt" || fail "third executor: $(cat "$work/third.txt")"
kill -TERM "$card_pid"
wait "$card_pid"
