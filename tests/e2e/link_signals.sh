#!/usr/bin/env bash
# The link's named objects go with their last user: qvrun ended by SIGINT, SIGTERM or
# SIGHUP while it holds the link removes the objects nobody else uses (all of them
# without qvcard, none of qvcard's while qvcard serves), and qvcard ended by SIGINT
# removes the rest. Nothing stays in /dev/shm.
#
# usage: link_signals.sh BIN_DIR
set -u
test_name=link_signals
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_hold.qvs || exit 1
build_program link_pulled.qvs || exit 1
mkfifo "$work/in"
exec 3<>"$work/in" # the program's keyboard: open, and nothing typed

objects() { ls /dev/shm 2>/dev/null | grep -F "@$(id -u).$QVLINKTAG"; }

# hold_and_end SIGNAL CONDITION...: runs the program until the condition holds (the
# program has the link), then ends it with the signal.
hold_and_end() {
    local signal=$1
    shift
    (cd "$work" && QVPORT=201 exec ./link_hold <&3 >"$work/out.txt" 2>&1) &
    local program=$!
    wait_until 10 "$@" || fail "$signal: the program did not take the link"
    kill "-$signal" "$program"
    wait "$program"
    local status=$?
    [ $status -eq $((128 + $(kill -l "$signal"))) ] || fail "$signal: exit code $status"
}

has_executor_pid() { objects | grep -q "Polyinspector Mutex 9@"; }

for signal in INT TERM HUP; do
    hold_and_end "$signal" has_executor_pid
    [ -z "$(objects)" ] || fail "$signal without qvcard: left $(objects | tr '\n' ',')"
done

# With qvcard serving, the objects it uses stay for it, and it serves the next program.
start_card "$work/card.log" || exit 1
hold_and_end TERM grep -q "vrmResetCard" "$work/card.log"
[ -n "$(objects)" ] || fail "qvcard's objects went with the program"
run_program "after TERM" out.txt link_pulled
expect_output "after TERM" "$(printf '9000\n9000\n9000')" out.txt
kill -INT "$card_pid"
wait "$card_pid"
[ -z "$(objects)" ] || fail "qvcard ended by INT: left $(objects | tr '\n' ',')"
