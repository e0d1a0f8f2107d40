#!/usr/bin/env bash
# PC/SC failures end to end, each a clear status word and never a crash: no library or
# one without an entry point, the exclusive connection seen from both sides, answers of
# bad sizes, a card pulled, the reader list changing between calls 86 and 87, the daemon
# gone between commands and killed during one, a card that never answers (the executor's
# time limit while the daemon stays wedged), and no daemon at all.
#
# usage: pcsc_failures.sh BIN_DIR
set -u
test_name=pcsc_failures
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

for program in pcsc_port pcsc_hold pcsc_relist; do
    build_program "$program.qvs" || exit 1
done
export QVPORT=100

# port_output COUNT STATUS: pcsc_port when everything on the port gives STATUS.
port_output() {
    printf 'count %s\nname %s\nstatus %s\nreset %s\necho %s hello card\necho %s hello card\nstatus %s\n' "$@" "$2" "$2" \
        "$2" "$2" "$2"
}
# hold_program LABEL OUT PROGRAM: starts PROGRAM with its input from a pipe on
# descriptor 3; its process id is in program_pid.
hold_program() {
    rm -f "$work/in"
    mkfifo "$work/in"
    (cd "$work" && timeout 60 "./$3" <in >"$2" 2>&1) &
    program_pid=$!
    exec 3>"$work/in"
}
end_program() {
    exec 3>&-
    wait "$program_pid" || fail "$1: exit code $?"
}

start_daemon || exit 1
start_card 0 "$work/card.log" || exit 1

# No library, and a library without the PC/SC entry points: swNoPcscDriver throughout.
for library in /nonexistent/libpcsclite.so.1 libc.so.6; do
    QVPCSCLIB=$library run_program "library $library" nolib.txt pcsc_port
    expect_output "library $library" "$(port_output "0 679F" 679F)" nolib.txt
done

# Another client holds the card exclusively: the program's reader is busy.
timeout 60 "$python" "$here/pcsc_client.py" hold "$reader0" "$work/release" >"$work/holder.txt" 2>&1 &
holder=$!
wait_until 10 grep -qs holding "$work/holder.txt" || fail "pyscard did not take the card: $(cat "$work/holder.txt")"
run_program "held by another" held.txt pcsc_port
expect_output "held by another" "$(port_output "2 0" 67A0)" held.txt
touch "$work/release"
wait "$holder"

# The program holds the card: another client gets a sharing violation.
# The first echo answered is the sign that the program holds the card.
echoes=$(grep -c "vpcd -> 00 30" "$work/card.log")
hold_program "holding" hold.txt pcsc_hold
echo >&3
wait_until 10 eval '[ "$(grep -c "vpcd -> 00 30" "$work/card.log")" -gt "$echoes" ]' ||
    fail "the program's first echo did not reach the card"
other=$(timeout 20 "$python" "$here/pcsc_client.py" connect "$reader0" 2>&1)
[ "$other" = SCARD_E_SHARING_VIOLATION ] || fail "a second client while the program holds the card: $other"
echo >&3
end_program holding
expect_output "holding" "reset 9000

echo 9000 status 9000

echo 9000 status 9000" hold.txt

# Answers of bad sizes. T=0: 258 bytes where the executor asked for 12 is refused by the
# service. T=1: 258 bytes fit the 300-byte command buffer (the string keeps 254 of the
# 256 data bytes), 301 do not.
stop_card "$card_pid"
reader_state "$reader0" empty
for case in "0 258 67A1" "1 258 9090" "1 301 67A1"; do
    read -r protocol size status <<<"$case"
    start_card 0 "$work/size.log" --protocol "$protocol" --answer-size "$size" || continue
    run_program "T=$protocol $size bytes" size.txt pcsc_port
    sed -n 5p "$work/size.txt" | grep -q "^echo $status " ||
        fail "T=$protocol, $size bytes: $(sed -n 5p "$work/size.txt" | cut -c1-40)"
    stop_card "$card_pid"
    reader_state "$reader0" empty
done

# The card leaves the reader between two commands: the check before the next command
# finds it gone (the service says removed, which the status check reports as no card).
start_card 0 "$work/pull.log" || exit 1
hold_program "pulled" pulled.txt pcsc_hold
echo >&3
wait_until 10 grep -q "vpcd -> 00 C0" "$work/pull.log" || fail "the first echo did not reach the card"
stop_card "$card_pid"
reader_state "$reader0" empty
echo >&3
end_program pulled
expect_output "pulled" "reset 9000

echo 9000 status 9000

echo 6792 status 6792" pulled.txt

# --pull-after: the card leaves the reader after its second answer (the first echo's data
# and GET RESPONSE) while qvcard stays up; the next command finds no card. With
# --insert-after it comes back and a new reset works.
start_card 0 "$work/pull.log" --pull-after 2 --insert-after 3000 || exit 1
hold_program "pulled after 2" pulled.txt pcsc_hold
echo >&3
reader_state "$reader0" empty
kill -0 "$card_pid" 2>/dev/null || fail "qvcard ended when its card was pulled"
echo >&3
end_program "pulled after 2"
expect_output "pulled after 2" "reset 9000

echo 9000 status 9000

echo 6792 status 6792" pulled.txt
reader_state "$reader0" present
run_program "put back" back.txt pcsc_port
sed -n 4,5p "$work/back.txt" | grep -c "^reset 9000\|^echo 9000" | grep -qx 2 || fail "put back: $(cat "$work/back.txt")"
stop_card "$card_pid"
reader_state "$reader0" empty

# --no-card: the reader stays empty (pcscd has looked at it more than twice a second
# later) until --insert-after puts the card in.
"$bin_dir/qvcard" --log "$work/nocard.log" --pcsc "127.0.0.1:$vpcd_port" --no-card --insert-after 4000 &
card_pid=$!
card_pids+=("$card_pid")
wait_until 10 grep -qs "without a card" "$work/nocard.log" || fail "--no-card: $(cat "$work/nocard.log")"
sleep 1
state=$(timeout 20 "$python" - "$reader0" <<'PY' 2>&1
import sys
from smartcard import scard
_, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
_, states = scard.SCardGetStatusChange(ctx, 0, [(sys.argv[1], scard.SCARD_STATE_UNAWARE)])
print("present" if states[0][1] & scard.SCARD_STATE_PRESENT else "empty")
PY
)
[ "$state" = empty ] || fail "--no-card: the reader is $state"
reader_state "$reader0" present
stop_card "$card_pid"
reader_state "$reader0" empty

# vpcd takes no new card on a slot whose card left during a command until pcscd starts
# again, so every case from here has a fresh daemon.
stop_daemon
start_daemon || exit 1

# The list is made once: after the daemon comes back with other reader names, call 87
# still gives the first list, and the reader that was connected has lost its service.
start_card 0 "$work/relist.log" || exit 1
hold_program "relist" relist.txt pcsc_relist
reader_state "$reader0" exclusive
stop_daemon
friendly_name="Other Reader" start_daemon || exit 1
echo >&3
end_program relist
expect_output "relist" "count 2
reset 9000 Tessaline

entry 0 0 $reader0
entry 1 0 $reader0
entry 2 0 $reader1
reset 679F" relist.txt
stop_daemon
start_daemon || exit 1

# The daemon stopped between two commands: the service is gone.
start_card 0 "$work/gone.log" || exit 1
hold_program "daemon gone" gone.txt pcsc_hold
echo >&3
reader_state "$reader0" exclusive
stop_daemon
echo >&3
end_program "daemon gone"
expect_output "daemon gone" "reset 9000

echo 9000 status 9000

echo 679F status 679F" gone.txt
start_daemon || exit 1

# The daemon killed while the card holds a command: the executor gets a communication
# error at once, then the service is gone; nothing waits for the test's time limit.
start_card 0 "$work/pause.log" --pause-after 0 || exit 1
(cd "$work" && timeout 60 ./pcsc_port >killed.txt 2>&1 </dev/null) &
program_pid=$!
wait_until 10 grep -q paused "$work/pause.log" || fail "qvcard did not hold the command"
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null
daemon_pid=
end_program "killed"
expect_output "killed" "count 2 0
name 9000 $reader0
status 9000
reset 9000 Tessaline
echo 67A4 hello card
echo 679F hello card
status 679F" killed.txt

# A card that answers a command with nothing: pcscd 1.9.9 with vpcd 3.3 then leaves the
# command unanswered for as long as the daemon runs. The executor gives up after its time
# limit (shortened here) with swCardTimedOut; from then on the context is out of reach and
# every PC/SC request says so at once, and the program ends normally. All of it while the
# daemon is still wedged: it is stopped only afterwards, and the card saw nothing more.
for protocol in 0 1; do
    start_daemon || exit 1
    start_card 0 "$work/empty.log" --protocol "$protocol" --answer-size 0 || exit 1
    (cd "$work" && QVPCSCTESTLIMIT=1000 timeout 60 ./pcsc_port >empty.txt 2>&1 </dev/null)
    status=$?
    [ $status -eq 0 ] || fail "T=$protocol empty answer: exit code $status"
    expect_output "T=$protocol empty answer" "count 2 0
name 9000 $reader0
status 9000
reset 9000 Tessaline
echo 679A hello card
echo 679A hello card
status 679A" empty.txt
    kill -0 "$daemon_pid" 2>/dev/null || fail "T=$protocol empty answer: pcscd ended before the program"
    tail -1 "$work/empty.log" | grep -q "^vpcd -> 00 30 .* <- $" ||
        fail "T=$protocol empty answer: the card's log does not end with the empty answer: $(tail -2 "$work/empty.log")"
    kill -KILL "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null
    daemon_pid=
    stop_card "$card_pid"
done

# No daemon at all: the context cannot be made.
run_program "no daemon" none.txt pcsc_port
expect_output "no daemon" "$(port_output "0 6790" 6790)" none.txt
