#!/usr/bin/env bash
# qvrun on COM1 against a simulated Kestrel reader that qvcard serves on a
# pseudo-terminal: detection (no modem lines: a Kestrel), the greeting and the switch to
# 28,800 bit/s, calls 69-71 and card commands under T=0 and T=1 through the termios
# line; a port held by another program, a missing device, and the port's settings
# after the program, also after SIGTERM.
#
# usage: serial_kestrel.sh BIN_DIR
set -u
test_name=serial_kestrel
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"

build_program link_card.qvs || exit 1
build_program link_hold.qvs || exit 1
settings "\"COM1\"=\"$com1\"" "\"COM2\"=\"$work/no-such-device\""

expected="9000 Kestrel    KT-2 v1.04
9000
9000 Tessaline
9000 hello card
9000 hello card
ABC9000
9000
6D00"

for protocol in 0 1; do
    start_device "$work/device$protocol.log" --model Kestrel --protocol "$protocol" || continue
    before=$(stty -g -F "$com1")
    run_program "T=$protocol" "out$protocol.txt" link_card
    expect_output "T=$protocol" "$expected" "out$protocol.txt"
    [ "$(stty -g -F "$com1")" = "$before" ] || fail "T=$protocol: the port's settings were not restored"
    grep -q "^Kestrel -> 01 03 02 00 02$" "$work/device$protocol.log" || fail "T=$protocol: no speed switch"
    stop_device
done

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

# No such device: the port cannot be opened.
run_program "missing device" missing.txt link_card 2
[ "$(sed -n 2p "$work/missing.txt")" = "679D" ] || fail "missing device: $(sed -n 2p "$work/missing.txt"), expected 679D"
