#!/usr/bin/env bash
# qvcard on its own: it serves its ports, refuses a port another process serves, and
# gives its ports back when it ends, also when it is killed.
#
# usage: link_qvcard.sh BIN_DIR
set -u
test_name=link_qvcard
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

start_card "$work/a.log" --port 201 --port 203 || exit 1
first=$card_pid
grep -q "serving COM201" "$work/a.log" || fail "COM201 not served"
grep -q "serving COM203" "$work/a.log" || fail "COM203 not served"

# A second qvcard cannot take COM203 while the first holds it.
if "$bin_dir/qvcard" --port 203 2>"$work/b.err"; then
    fail "a second qvcard took COM203"
fi
grep -q "COM203 is served by another process" "$work/b.err" || fail "message: $(cat "$work/b.err")"

# Ended by a signal: it says so and gives the port back at once.
kill -TERM "$first"
wait "$first"
[ $? -eq 0 ] || fail "qvcard did not end normally on SIGTERM"
grep -q "qvcard: ended" "$work/a.log" || fail "no end line in the log"

start_card "$work/c.log" --port 203 || exit 1
kill -KILL "$card_pid"
wait "$card_pid" 2>/dev/null
# Killed: its port is free for the next one.
start_card "$work/d.log" --port 203 || exit 1
kill -TERM "$card_pid"
wait "$card_pid"

# Bad command lines are refused with a message.
for args in "--port 205" "--port 201 --port 201" "--protocol 2" "--atr 3B0" "--bogus" \
    "--atr 3B8881312045543D31206361726431 --protocol 0" "--atr 3B021450 --offer-t1"; do
    # shellcheck disable=SC2086
    if "$bin_dir/qvcard" $args 2>"$work/e.err"; then
        fail "qvcard accepted $args"
    fi
    grep -q "qvcard:" "$work/e.err" || fail "no message for $args"
done
