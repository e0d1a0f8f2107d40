#!/usr/bin/env bash
# A serial device that goes away in the middle of a frame: a GemCore on a
# pseudo-terminal answers the firmware-version command with the first 20 characters of
# its frame and closes its side. The executor's read ends at once as a reader that is
# gone (swNoCardReader) instead of polling the hung-up line until the frame's deadline
# (some 45 s of busy waiting); the next requests find no device (swInvalidComPort), the
# device having taken its link away.
#
# usage: serial_hangup.sh BIN_DIR
set -u
test_name=serial_hangup
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"

build_program link_card.qvs || exit 1
settings "\"COM1\"=\"$com1\"" "\"COM1Model\"=\"GemCore\""

# The device: a pseudo-terminal linked at $com1, holding only its own side, that waits
# for one command frame, sends the start of its answer and closes.
/usr/bin/python3 - "$com1" 20 >"$work/device.log" 2>&1 <<'DEVICE' &
import os, select, sys, time

path, cut = sys.argv[1], int(sys.argv[2])
master, slave = os.openpty()
os.symlink(os.ttyname(slave), path)
os.close(slave)
print("serving", flush=True)
command = b""
deadline = time.monotonic() + 20
while not command.endswith(b"\x03"):
    if time.monotonic() > deadline:
        sys.exit("no command came")
    select.select([master], [], [], 0.1)
    try:
        command += os.read(master, 256)
    except OSError:  # the host has not opened its side yet
        time.sleep(0.01)
print("command", command.decode("ascii", "replace"), flush=True)
data = bytes([0x00]) + b"GemCore-R1.21 Serial"
lrc = 0x60 ^ len(data)
for b in data:
    lrc ^= b
frame = ("%02X%02X" % (0x60, len(data)) + data.hex().upper() + "%02X" % lrc).encode() + b"\x03"
os.write(master, frame[:cut])
time.sleep(0.2)
# The link goes first: the terminal's number is free once both sides are closed, and
# another test's new pseudo-terminal may take it.
os.unlink(path)
os.close(master)
print("closed after", cut, "of", len(frame), flush=True)
DEVICE
device_pids+=($!)
wait_until 10 grep -qs serving "$work/device.log" || fail "the device did not start: $(cat "$work/device.log")"

(cd "$work" && QVPORT=1 timeout 20 ./link_card >hangup.txt 2>&1 </dev/null)
status=$?
[ $status -eq 0 ] || fail "exit code $status (124: the program was still waiting on the hung-up line)"
grep -q "^closed after 20 of" "$work/device.log" || fail "the device did not cut its answer: $(cat "$work/device.log")"
[ "$(sed -n 1p "$work/hangup.txt")" = 6790 ] || fail "the reader's name: $(sed -n 1p "$work/hangup.txt"), expected 6790"
[ "$(sed -n 2p "$work/hangup.txt")" = 679D ] || fail "the card's status: $(sed -n 2p "$work/hangup.txt"), expected 679D"
