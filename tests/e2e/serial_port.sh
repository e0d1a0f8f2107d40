#!/usr/bin/env bash
# The termios line under qvrun, with a simulated Kestrel reader that qvcard serves on a
# pseudo-terminal: a port held by another executor or by a plain cat, a missing device,
# and the port's settings as they were after the program ends, also after SIGTERM.
#
# usage: serial_port.sh BIN_DIR
set -u
test_name=serial_port
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"

build_program link_card.qvs || exit 1
build_program link_hold.qvs || exit 1
settings "\"COM1\"=\"$com1\"" "\"COM2\"=\"$work/no-such-device\""

start_device "$work/ended.log" --model Kestrel
before=$(stty -g -F "$com1")
run_program "a normal end" ended.txt link_card
[ "$(sed -n 3p "$work/ended.txt")" = "9000 Tessaline" ] || fail "a normal end: $(cat "$work/ended.txt")"
[ "$(stty -g -F "$com1")" = "$before" ] || fail "after a normal end: the port's settings were not restored"
stop_device

# A port held by another program answers swComPortBusy; the holder, killed by SIGTERM,
# leaves the port's settings as it found them.
start_device "$work/hold.log" --model Kestrel
before=$(stty -g -F "$com1")
mkfifo "$work/keys"
(cd "$work" && QVPORT=1 exec ./link_hold <"$work/keys" >"$work/hold.txt" 2>&1) &
holder=$!
exec 7>"$work/keys"
wait_until 20 grep -q "^Kestrel <- 01 90 00 0B 3B" "$work/hold.log" || fail "the holder did not reset the card"
run_program "held port" busy.txt link_card
[ "$(sed -n 2p "$work/busy.txt")" = "67A2" ] || fail "held port: $(sed -n 2p "$work/busy.txt"), expected 67A2"
kill -TERM "$holder"
wait "$holder"
exec 7>&-
[ "$(stty -g -F "$com1")" = "$before" ] || fail "after SIGTERM: the port's settings were not restored"
stop_device

# A program that is not an executor and took no lock, a plain cat that opened the port
# first, holds it just the same: swComPortBusy, and the device is left to it.
start_device "$work/cat.log" --model Kestrel
cat "$com1" >/dev/null 2>&1 &
cat_pid=$!
device_pids+=("$cat_pid")
cat_has_it() {
    local fd
    for fd in /proc/"$cat_pid"/fd/*; do [ "$(readlink "$fd")" = "$(readlink -f "$com1")" ] && return 0; done
    return 1
}
wait_until 10 cat_has_it || fail "cat did not open the port"
run_program "held by cat" cat.txt link_card
[ "$(sed -n 1,2p "$work/cat.txt" | tr '\n' ' ')" = "67A2 67A2 " ] ||
    fail "held by cat: $(sed -n 1,2p "$work/cat.txt" | tr '\n' ' '), expected 67A2 67A2"
kill -0 "$cat_pid" 2>/dev/null || fail "held by cat: cat ended"
kill -KILL "$cat_pid"
wait "$cat_pid" 2>/dev/null
stop_device

# No such device: the port cannot be opened.
run_program "missing device" missing.txt link_card 2
[ "$(sed -n 2p "$work/missing.txt")" = "679D" ] || fail "missing device: $(sed -n 2p "$work/missing.txt"), expected 679D"

# A device that says nothing: the program gets swNoCardReader once the greeting's
# 2-second wait has run out, and goes on.
start_device "$work/silent.log" --model Kestrel --silent
run_program "silent device" silent.txt link_card
[ "$(sed -n 2p "$work/silent.txt")" = "6790" ] || fail "silent device: $(sed -n 2p "$work/silent.txt"), expected 6790"
stop_device

# Every answer with a wrong check byte: the reader refuses the device.
start_device "$work/check.log" --model Kestrel --bad-check 1000
run_program "wrong check byte" check.txt link_card
[ "$(sed -n 1p "$work/check.txt")" = "6791" ] || fail "wrong check byte: $(sed -n 1p "$work/check.txt"), expected 6791"
stop_device
