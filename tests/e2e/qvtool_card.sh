#!/usr/bin/env bash
# qvtool card on the virtual reader served by qvcard: the list, an answer-to-reset
# decoded, commands sent and a scriptor script run unchanged, an encrypted session, the
# trace log, --raw, and the exit status of each kind of failure.
#
# usage: qvtool_card.sh BIN_DIR
set -u
test_name=qvtool_card
bin_dir=$1
source "$(dirname "$0")/link_common.bash"
# COM1-COM4 lead nowhere, so the list does not wait on this machine's serial ports.
printf '[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro\\Ports]\n"COM1"="%s/none1"\n"COM2"="%s/none2"\n"COM3"="%s/none3"\n"COM4"="%s/none4"\n' \
    "$work" "$work" "$work" "$work" >"$QVREGISTRY"
export PCSCLITE_CSOCK_NAME="$work/no-pcscd"
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

# card ARGS...: qvtool card in the work folder, output in $work/out, status in $status.
card() {
    (cd "$work" && timeout 30 "$bin_dir/qvtool" card "$@" >"$work/out" 2>&1 </dev/null)
    status=$?
}
expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit status $status, not $1: $(cat "$work/out")"
}
expect_line() {
    grep -qxF -- "$1" "$work/out" || fail "$2: no line '$1' in: $(cat "$work/out")"
}

start_card "$work/card.log" --keys "$work/keys.def" || exit 1

card list
expect_status 0 list
expect_line 'port 201 (virtual): "Quorvantine Virtual Card Reader COM201": card present, ATR 3B 09 54 65 73 73 61 6C 69 6E 65' list
grep -q '^port 1 (COM1): no reader' "$work/out" || fail "list: COM1 not shown: $(cat "$work/out")"

card atr 201
expect_status 0 atr
expect_line 'historical bytes (9): 54 65 73 73 61 6C 69 6E 65  "Tessaline"' atr
expect_line 'protocols: T=0' atr

# A scriptor file as scriptor reads it: comments, a reset, APDUs with and without blanks.
cat >"$work/echo.script" <<'SCRIPT'
# reset the card
reset

# echo three bytes
00 30 00 00 03 41 42 43 03
00300000024445 02
SCRIPT
card script 201 echo.script --trace trace.txt --expect 9000 --expect 61XX
expect_status 0 script
expect_line '< 41 42 43 90 00 (swCommandOK: command completed)' script
expect_line '< 44 45 90 00 (swCommandOK: command completed)' script
[ "$(head -1 "$work/trace.txt")" = "Port 201" ] || fail "trace: $(head -3 "$work/trace.txt")"
grep -q '^ATR: 3B 09' "$work/trace.txt" || fail "trace: no answer-to-reset"
grep -q '^-> 00 30 00 00 03' "$work/trace.txt" || fail "trace: no command"

# Standard input, and the card's own status beside the normalised one.
(cd "$work" && printf '00 30 00 00 02 41 42 00\n' | "$bin_dir/qvtool" card script 201 - --raw >"$work/out" 2>&1)
status=$?
expect_status 0 "script -"
grep -q '^< 41 42 61 02 .*\[card: 90 00\]$' "$work/out" || fail "--raw: $(cat "$work/out")"

# An encrypted session: the echo goes out encrypted and comes back in the clear.
card send 201 "session auto 2 --keys keys.def" "00 30 00 00 06 73 65 63 72 65 74 00" endsession \
    "00 30 00 00 05 70 6C 61 69 6E 05" --trace session.txt
expect_status 0 session
expect_line 'session open: algorithm 22' session
expect_line '< 73 65 63 72 65 74 61 06 (command completed, 6 bytes waiting)' session
expect_line 'session closed' session
hexOf() { printf '%s' "$1" | od -An -tx1 | tr 'a-f' 'A-F' | tr -s ' \n' ' ' | sed 's/ $//'; }
grep '^->' "$work/session.txt" | grep -q "$(hexOf secret)" && fail "session: the command went out in the clear"
grep '^->' "$work/session.txt" | grep -q "$(hexOf plain)" || fail "session: the clear command is not in the trace"

# One exit status per kind of failure.
card send 201 "00 30 00 00 01 41 01" --expect 6A82
expect_status 5 "unexpected status word"
expect_line '! status word 9000 not expected' "unexpected status word"
card send 201 "session aes 7 --keys keys.def"
expect_status 6 "session without the key"
expect_line '< 67 97 (swKeyNotLoaded: the session key is not loaded)' "session without the key"
for bad in "send 201 00 30" "send 201 zz" "send 300 00300000" "script 201 missing.script" \
    "send 201 --expect 90 00300000" "frobnicate"; do
    # shellcheck disable=SC2086
    card $bad
    expect_status 2 "$bad"
done
card send 201 "00 30 00 00 00" --trace /dev/full
expect_status 2 "trace log on a full device"
grep -q 'the trace log /dev/full cannot be written' "$work/out" || fail "trace on /dev/full: $(cat "$work/out")"
card script 201 missing.script
grep -q 'No such file or directory' "$work/out" || fail "missing script: $(cat "$work/out")"
card send 1 "00 30 00 00 00"
expect_status 3 "no reader"
# No pcscd behind the PC/SC library's socket: the tool names the reason, the status word
# stays the executor's.
no_service='the PC/SC service is not running: 67 90 (swNoCardReader: no card reader on this port)'
card send 100 "00 30 00 00 00"
expect_status 3 "PC/SC without its service"
expect_line "! port 100 (PC/SC): $no_service" "PC/SC without its service"
card atr 100
expect_status 3 "atr without the PC/SC service"
expect_line "! $no_service" "atr without the PC/SC service"
card list
expect_line "PC/SC: $no_service" "list without the PC/SC service"
stop_card
card send 201 "00 30 00 00 00"
expect_status 4 "no card"
expect_line '! 67 92 (swNoCardInReader: no card in the reader)' "no card"

# The words of the interface bytes the comparison with ATR_analysis does not reach.
card atr --atr "3B D7 18 FF 91 81 3F 43 00 80 31 C0 73 D6 31 C0 79"
expect_status 0 "atr words"
while IFS= read -r line; do expect_line "$line" "atr words"; done <<'LINES'
TC1 = FF  extra guard time 255: the minimum character distance (12 ETU under T=0, 11 ETU under T=1)
TA2 = 81  specific mode T=1; the mode cannot be changed; parameters from TA1
TD2 = 3F  Y3 = 0011, protocol T=15 (global interface bytes follow)
TA3 = 43  T=15 clock stop: state L; classes: A (5 V) B (3 V)
protocols: T=1
  tag 7, length 3 (card capabilities): D6 31 C0
TCK = 79  correct
the executor accepts this answer-to-reset
LINES
card atr --atr "3F 65 25 08 33 04 20 90 00"
expect_line "TB1 = 25  programming voltage P = 5 V, current I = 50 mA" "atr TB1"
expect_line "TC1 = 08  extra guard time 8 ETU" "atr TC1"
card atr --atr "3B 02 41"
expect_status 0 "atr --atr"
expect_line 'historical bytes cut short: 1 of 2' "atr --atr"
expect_line 'the executor refuses this answer-to-reset (bad ATR)' "atr --atr"
