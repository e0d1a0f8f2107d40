#!/usr/bin/env bash
# A PC/SC daemon that stops answering (SIGSTOP) must not hold the executor: every call
# into the service's library is under the time limit (shortened here). Frozen before the
# program starts, the context cannot be made: swNoCardReader for everything; frozen while
# the program holds a card, the calls on the card give swCardTimedOut. Either way the
# program ends normally, its exit not held up by the call left in the library.
#
# usage: pcsc_frozen.sh BIN_DIR
set -u
test_name=pcsc_frozen
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

build_program pcsc_port.qvs || exit 1
build_program pcsc_hold.qvs || exit 1
export QVPORT=100
export QVPCSCTESTLIMIT=1000

# thaw: the daemon runs again, so that its clean-up can stop it.
thaw() { [ -z "$daemon_pid" ] || kill -CONT "$daemon_pid" 2>/dev/null; }

start_daemon || exit 1
start_card 0 "$work/card.log" || exit 1

# Frozen from the start: the context is never made. The first call waits out the limit,
# every later request gives the remembered status at once. The daemon stays stopped
# until the program has ended, so the outer timeout (well below what a wait for the
# daemon would take) is what catches a hang, in the library or at exit.
kill -STOP "$daemon_pid"
(cd "$work" && timeout 20 ./pcsc_port >frozen.txt 2>&1 </dev/null)
status=$?
thaw
[ $status -eq 0 ] || fail "frozen from the start: exit code $status (124: it hung)"
expect_output "frozen from the start" "count 0 6790
name 6790
status 6790
reset 6790
echo 6790 hello card
echo 6790 hello card
status 6790" frozen.txt

# Frozen while the program holds the card: the check before the next echo and the
# status after it each end at the limit as a card that did not answer, and the process
# ends with the disconnect of its clean-up still unanswered. The daemon is stopped once
# the program waits for its second line (its main thread in poll: the card calls wait on
# the worker, not in poll).
wchan_tells() { local w; w=$(cat "/proc/$1/wchan" 2>/dev/null) && [ -n "$w" ] && [ "$w" != 0 ]; }
waits_for_input() { case $(cat "/proc/$1/wchan" 2>/dev/null) in *poll*) return 0 ;; esac; return 1; }
sleep 5 &
sleeper=$!
wait_until 5 wchan_tells "$sleeper"
wchan_works=$?
kill "$sleeper"
wait "$sleeper" 2>/dev/null
if [ $wchan_works -ne 0 ]; then
    echo "SKIP $test_name (frozen during a session): /proc/PID/wchan does not tell where a process waits"
    exit $((failures > 0))
fi

rm -f "$work/in"
mkfifo "$work/in"
(cd "$work" && exec timeout 20 ./pcsc_hold <in >held.txt 2>&1) &
program_pid=$!
exec 3>"$work/in"
wait_until 10 pgrep -P "$program_pid" >/dev/null || fail "the program did not start"
program=$(pgrep -P "$program_pid")
echoes=$(grep -c "vpcd -> 00 30" "$work/card.log")
echo >&3
wait_until 10 eval '[ "$(grep -c "vpcd -> 00 30" "$work/card.log")" -gt "$echoes" ]' ||
    fail "the program's first echo did not reach the card"
wait_until 10 waits_for_input "$program" || fail "the program does not wait for its second line"
kill -STOP "$daemon_pid"
# Every thread of the daemon stopped before the line goes: a group stop is not instant.
all_stopped() {
    local task
    for task in /proc/"$1"/task/*/stat; do
        [ "$(awk '{print $3}' "$task" 2>/dev/null)" = T ] || return 1
    done
}
wait_until 5 all_stopped "$daemon_pid" || fail "pcscd did not stop: $(cat /proc/"$daemon_pid"/task/*/stat 2>&1)"
stopped_at=$(grep -c "vpcd -> " "$work/card.log")
echo >&3
exec 3>&-
wait "$program_pid"
status=$?
thaw
[ $status -eq 0 ] || fail "frozen during a session: exit code $status (124: it hung)"
before=$failures
expect_output "frozen during a session" "reset 9000

echo 9000 status 9000

echo 679A status 679A" held.txt
[ "$failures" -eq "$before" ] ||
    echo "(the card's log: $stopped_at commands when pcscd was stopped; after: $(tail -n +$((stopped_at + 1)) <(grep "vpcd -> " "$work/card.log")))"
kill -0 "$daemon_pid" 2>/dev/null || fail "pcscd ended"
