#!/usr/bin/env bash
# The built-in card-reader test (qvrun alone) against qvcard cards in PC/SC readers of a
# private pcscd, its whole output compared with tests/e2e/readertest/pcsc-*.out (only the
# round-trip times are masked): T=0 and T=1 cards in the default reader, each without and
# with a key file; cards in both readers and no port given, where the test falls back to
# the first port with a card, the default reader; and no PC/SC service at all.
#
# The default reader is the second of the two, so the scan shows it first (port 100), then
# the service's list (101 the first reader, 102 the second again). The serial ports are
# mapped to devices that do not exist and the virtual readers are in a private name space
# with no card, so nothing of the machine's own shows in the output.
#
# usage: readertest_pcsc.sh BIN_DIR
set -u
test_name=readertest_pcsc
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"
golden="$here/readertest"
export QVLINKTAG="e2e$$"

start_daemon || exit 1
set_default "$reader1"
cat >>"$QVREGISTRY" <<'REG'

[HKEY_CURRENT_USER\Software\Quorvantine\TessalinePro\Ports]
"COM1"="/nonexistent/ttyS0"
"COM2"="/nonexistent/ttyS1"
"COM3"="/nonexistent/ttyS2"
"COM4"="/nonexistent/ttyS3"
REG
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

# run_builtin OUT GOLDEN [--fails] ARGS...: qvrun's own program inside $work; its output, with
# the round-trip times masked, must be GOLDEN (QV_UPDATE_GOLDEN=1 rewrites it). Its exit
# status is 0, or 1 with --fails (the test's outcome reaches scripts).
run_builtin() {
    local out=$1 expected=$2
    local want=0
    shift 2
    [ "${1:-}" = "--fails" ] && { want=1; shift; }
    (cd "$work" && timeout 60 "$bin_dir/qvrun" "$@" >"$work/$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq $want ] || fail "$out: exit code $status, not $want"
    sed -E 's/^Round trip: [0-9]+ ms for all, [0-9]+ ms per command$/Round trip: N ms for all, N ms per command/; s/^(Fatal error: PCode error 255 at PC=)[0-9A-F]{4}$/\1XXXX/' \
        "$work/$out" >"$work/$out.cmp"
    [ -n "${QV_UPDATE_GOLDEN:-}" ] && cp "$work/$out.cmp" "$golden/$expected"
    diff "$golden/$expected" "$work/$out.cmp" >"$work/diff" || fail "$out output:
$(cat "$work/diff")"
    [ ! -e "$work/readertest.atr" ] || fail "$out: readertest.atr left behind"
}

for protocol in 0 1; do
    if [ $protocol = 0 ]; then options=(--ta1 13); else options=(--ifsc 64); fi
    start_card 1 "$work/card$protocol.log" --protocol "$protocol" "${options[@]}" --keys "$work/keys.def" ||
        continue
    run_builtin "t$protocol.txt" "pcsc-t$protocol.out" 100 5
    run_builtin "t$protocol-keys.txt" "pcsc-t$protocol-keys.out" 100 5 keys.def
    stop_card "$card_pid"
    reader_state "$reader1" empty
done

# Cards in both readers, no port given: COM1 has no reader, so the test takes the first
# port that showed a card, 100, the default reader (the second card), not the first one
# the service lists.
# Every answer ten bytes long: the status word is right, the echo is not.
start_card 1 "$work/short.log" --answer-size 10 || exit 1
run_builtin "short.txt" pcsc-short.out --fails 100 2
stop_card "$card_pid"
reader_state "$reader1" empty

start_card 0 "$work/first.log" || exit 1
first=$card_pid
start_card 1 "$work/second.log" --historical Second || exit 1
run_builtin "both.txt" pcsc-both.out any
stop_card "$first"
stop_card "$card_pid"
reader_state "$reader0" empty
reader_state "$reader1" empty

# No service: the scan says so, and there is no card to test.
# A card that does not know the echo command (vicc answers 6D00 to INS 30): said once,
# at the first echo, instead of a wrong line per command.
if [ -x /usr/bin/vicc ] && { "$python" -c "import Cryptodome" 2>/dev/null || "$python" -c "import Crypto" 2>/dev/null; }; then
    "$python" "$here/conf_vicc.py" "127.0.0.1:$vpcd_port" "3B 15 13 80 73 FF 01 00" >"$work/vicc.log" 2>&1 &
    card_pid=$!
    card_pids+=("$card_pid")
    if reader_state "$reader0" present; then
        (cd "$work" && timeout 60 "$bin_dir/qvrun" 101 10 >"$work/vicc.txt" 2>&1 </dev/null)
        status=$?
        [ $status -eq 1 ] || fail "vicc: exit code $status"
        last=$(grep -v -e '^Fatal error: PCode error 255 at PC=' -e '^$' "$work/vicc.txt" | tail -n 1)
        [ "$last" = "Test failed: this card does not answer the echo command" ] &&
            ! grep -q "ECHO WRONG" "$work/vicc.txt" || fail "vicc: $(cat "$work/vicc.txt")"
    else
        fail "vicc: $(cat "$work/vicc.log")"
    fi
    kill -TERM "$card_pid" 2>/dev/null
    wait "$card_pid" 2>/dev/null
    reader_state "$reader0" empty
else
    echo "readertest_pcsc: vicc or pycryptodome missing, the 6D00 card left out"
fi

stop_daemon
run_builtin "nodaemon.txt" pcsc-nodaemon.out --fails 100 1

left=$(ls /dev/shm 2>/dev/null | grep -F "@$(id -u).$QVLINKTAG" || true)
[ -z "$left" ] || { fail "objects left behind: $left"; rm -f /dev/shm/*"@$(id -u).$QVLINKTAG"; }
