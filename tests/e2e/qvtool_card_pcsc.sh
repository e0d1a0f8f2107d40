#!/usr/bin/env bash
# qvtool card through pcscd and vpcd: the list with the PC/SC readers and their ports,
# an answer-to-reset, a scriptor script and an encrypted session on port 100; the
# default reader chosen by QVPCSCREADER above the settings file; --watch seeing a card
# pulled and put back.
#
# usage: qvtool_card_pcsc.sh BIN_DIR
set -u
test_name=qvtool_card_pcsc
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

start_daemon || exit 1
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS
# COM1-COM4 lead nowhere, so the list does not wait on this machine's serial ports.
ports() {
    for n in 1 2 3 4; do printf '"COM%s"="%s/none%s"\n' "$n" "$work" "$n"; done
}
settings() {
    {
        printf '[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro\\Ports]\n'
        ports
        [ -z "${1:-}" ] || printf '[HKEY_CURRENT_USER\\SOFTWARE\\Quorvantine\\TLPCSC\\Default]\n"default"="%s"\n' "$1"
    } >"$QVREGISTRY"
}
settings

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

start_card 0 "$work/card0.log" --protocol 1 --historical "T=1 card" --keys "$work/keys.def" || exit 1
card list
expect_status 0 list
grep -q "^port 101 (PC/SC): \"$reader0\": card present, ATR 3B" "$work/out" || fail "list: $(cat "$work/out")"
expect_line "port 102 (PC/SC): \"$reader1\": no card" list

card atr 101
expect_status 0 atr
expect_line 'historical bytes (8): 54 3D 31 20 63 61 72 64  "T=1 card"' atr

cat >"$work/echo.script" <<'SCRIPT'
# scriptor's format
reset
00 30 00 00 03 41 42 43 03
SCRIPT
card script 100 echo.script --expect 9000
expect_status 0 "script on port 100"
expect_line '< 41 42 43 90 00 (swCommandOK: command completed)' "script on port 100"
if [ -x /usr/bin/scriptor ]; then
    # The same file through scriptor itself, which takes it as written.
    (cd "$work" && timeout 20 scriptor -r "$reader0" -p T=1 echo.script >"$work/scriptor.txt" 2>&1)
    grep -q "41 42 43 90 00" "$work/scriptor.txt" || fail "scriptor: $(cat "$work/scriptor.txt")"
fi

card send 100 "session auto 2 --keys keys.def" "00 30 00 00 06 73 65 63 72 65 74 00" endsession
expect_status 0 "session on port 100"
expect_line '< 73 65 63 72 65 74 61 06 (command completed, 6 bytes waiting)' "session on port 100"

# The default reader: the settings file's, then QVPCSCREADER's for one run.
settings "$reader1"
card list
expect_line "port 100 (PC/SC): \"$reader1\": no card" "default from the settings"
QVPCSCREADER="$reader0" card list
grep -q "^port 100 (PC/SC): \"$reader0\": card present" "$work/out" || fail "QVPCSCREADER: $(cat "$work/out")"
QVPCSCREADER="$reader0" card send 100 "00 30 00 00 01 41 01"
expect_status 0 "QVPCSCREADER send"
card send 100 "00 30 00 00 01 41 01"
expect_status 4 "the settings file's reader has no card"
settings

# --watch: the card pulled, then a card put in again.
(cd "$work" && exec timeout 60 "$bin_dir/qvtool" card list --watch >"$work/watch.txt" 2>&1) &
watch_pid=$!
seen() { [ "$(grep -c "^port 101 (PC/SC): \"$reader0\": $1" "$work/watch.txt")" -ge "$2" ]; }
wait_until 10 seen "card present" 1 || fail "watch: no first list: $(cat "$work/watch.txt")"
stop_card "$card_pid"
wait_until 10 seen "no card" 1 || fail "watch: the pulled card not seen: $(cat "$work/watch.txt")"
start_card 0 "$work/card1.log" --protocol 0 || true
wait_until 10 seen "card present" 2 || fail "watch: the new card not seen: $(cat "$work/watch.txt")"
kill -TERM "$watch_pid"
wait "$watch_pid" 2>/dev/null
