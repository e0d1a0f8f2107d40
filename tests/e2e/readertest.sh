#!/usr/bin/env bash
# The built-in card-reader test (qvrun alone) against qvcard: its whole output under T=0
# and T=1, with and without a key file, compared with tests/e2e/readertest/*.out; without
# a card; its help and a bad parameter. Its exit status is the outcome: 0 only when the
# card was reset and every echo was right, else 1 after a last line "Test failed: ...".
#
# The scan lines of the serial ports (1-4) and of PC/SC depend on the machine's readers
# and on what this build can reach, so they are checked for their form and left out of the
# comparison; so are the timings of the round-trip line and the address in the fatal error
# that ends a failed test.
#
# usage: readertest.sh BIN_DIR
set -u
test_name=readertest
bin_dir=$1
source "$(dirname "$0")/link_common.bash"
golden="$here/readertest"

# Only qvcard's readers may hold a card here: no PC/SC library (whatever pcscd the machine
# runs, other tests' virtual PC/SC cards included) and serial ports on devices that do not
# exist. The scan still lists both kinds.
export QVPCSCLIB="$work/no-pcsc-library.so"
cat >"$QVREGISTRY" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Quorvantine\TessalinePro\Ports]
"COM1"="/nonexistent/ttyS0"
"COM2"="/nonexistent/ttyS1"
"COM3"="/nonexistent/ttyS2"
"COM4"="/nonexistent/ttyS3"
REG

cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

# compare LABEL GOLDEN OUT: the machine-independent lines of OUT must be GOLDEN.
compare() {
    local label=$1 expected=$2 out=$3
    local serial
    serial=$(grep -E '^  [0-9]+: ' "$work/$out" | grep -E '^  [1-4]: ' | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')
    [ "$serial" = "1 2 3 4 " ] || fail "$label: serial scan lines are '$serial'"
    grep -qE '^  PC/SC|^  1[0-9][0-9]: ' "$work/$out" || fail "$label: no PC/SC scan line"
    grep -vE '^  ([1-4]|1[0-9][0-9]): |^  PC/SC' "$work/$out" |
        sed -E 's/^Round trip: [0-9]+ ms for all, [0-9]+ ms per command$/Round trip: N ms for all, N ms per command/; s/^(Fatal error: PCode error 255 at PC=)[0-9A-F]{4}$/\1XXXX/' \
            >"$work/$out.cmp"
    [ -n "${QV_UPDATE_GOLDEN:-}" ] && cp "$work/$out.cmp" "$golden/$expected"
    diff "$golden/$expected" "$work/$out.cmp" >"$work/diff" || fail "$label output:
$(cat "$work/diff")"
}

# run_builtin OUT STATUS ARGS...: the built-in program must end with exit status STATUS.
run_builtin() {
    local out=$1 expected=$2
    shift 2
    (cd "$work" && timeout 60 "$bin_dir/qvrun" "$@" >"$work/$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq "$expected" ] || fail "$out: exit code $status, not $expected"
}

# failed_with OUT LINE: the program's last line before the executor's fatal error is LINE.
failed_with() {
    local last
    last=$(grep -v -e '^Fatal error: PCode error 255 at PC=' -e '^$' "$work/$1" | tail -n 1)
    [ "$last" = "$2" ] || fail "$1: last line '$last', not '$2'"
    grep -q '^Fatal error: PCode error 255 at PC=' "$work/$1" || fail "$1: no fatal error line"
}

for protocol in 0 1; do
    if [ $protocol = 0 ]; then options=(--ta1 13); else options=(--ifsc 64); fi
    start_card "$work/card$protocol.log" --protocol "$protocol" "${options[@]}" --keys "$work/keys.def" || continue
    run_builtin "t$protocol.txt" 0 201 5
    compare "T=$protocol" "t$protocol.out" "t$protocol.txt"
    run_builtin "t$protocol-keys.txt" 0 201 5 keys.def
    compare "T=$protocol with keys" "t$protocol-keys.out" "t$protocol-keys.txt"
    # The scratch file of the answer-to-reset is gone again, and a file of that name that
    # was there before is the user's: it stays as it was, and only the historical bytes show.
    [ ! -e "$work/readertest.atr" ] || fail "T=$protocol: readertest.atr left behind"
    echo "mine" >"$work/readertest.atr"
    run_builtin "t$protocol-own.txt" 0 201 1
    [ "$(cat "$work/readertest.atr")" = "mine" ] || fail "T=$protocol: the user's readertest.atr was changed"
    grep -qxF "Answer-to-reset:   not available (no scratch file readertest.atr here)" "$work/t$protocol-own.txt" &&
        grep -qxF "Historical text:   Tessaline" "$work/t$protocol-own.txt" ||
        fail "T=$protocol with readertest.atr present: $(cat "$work/t$protocol-own.txt")"
    rm "$work/readertest.atr"
    stop_card
done

# Port 5 is no reader port at all (invalid on every machine): another reader's card is
# not tested in its place. PORT any takes the first reader that holds a card.
start_card "$work/card.log" --keys "$work/keys.def" || exit 1
run_builtin "port5.txt" 1 5 1
failed_with "port5.txt" "Test failed: no card reset on port 5"
grep -q "^Echo test" "$work/port5.txt" && fail "port 5: another reader's card was tested"
run_builtin "fallback.txt" 0 any 1
compare "fallback" "fallback.out" "fallback.txt"
# A key file that cannot be read fails the test after the plain echo.
run_builtin "nokeys.txt" 1 201 1 missing.def
failed_with "nokeys.txt" "Test failed: the key file cannot be read (file error 4)"
stop_card
# Answers that stop matching: the card pulled out after the reset and two commands.
start_card "$work/pulled.log" --pull-after 3 || exit 1
run_builtin "pulled.txt" 1 201 4
failed_with "pulled.txt" "Test failed: 3 echo answers wrong"
stop_card
start_card "$work/nocard.log" --no-card || exit 1
run_builtin "nocard.txt" 1 201
compare "no card" "nocard.out" "nocard.txt"
failed_with "nocard.txt" "Test failed: no card on port 201"
stop_card
run_builtin "nocard-any.txt" 1 any
failed_with "nocard-any.txt" "Test failed: no reader holds a card"

for option in -? -h --help; do
    run_builtin "help.txt" 0 "$option"
    diff "$golden/help.out" "$work/help.txt" >"$work/diff" || fail "help $option:
$(cat "$work/diff")"
done
run_builtin "version.txt" 0 --version
[ "$(cat "$work/version.txt")" = "Tessaline card-reader test, image version 4.21" ] ||
    fail "version: $(cat "$work/version.txt")"
for bad in "201 many" "0" "201 0" "201 1 keys.def extra"; do
    # shellcheck disable=SC2086 # the words are the parameters
    run_builtin "bad.txt" 1 $bad
    failed_with "bad.txt" "bad parameter ${bad##* } (-? for help)"
done

# --help, -h and --version belong to the built-in program alone: a bound program gets
# them as its own parameters.
cat >"$work/params.qvs" <<'PROGRAM'
        .data
i:      .space 2
        .code
        .entry main
main:   pushw 1
        stwa i
next:   ldwa i
        ldba ParamCount
        b2w
        jgt done
        pushw 0
        pushb 255
        ldwa i
        pushw Param
        elem
        sys printString
        sys printNewLine
        adjsp -2
        ldwa i
        incw
        stwa i
        jmp next
done:   end
PROGRAM
if "$bin_dir/qvtool" asm "$work/params.qvs" -o "$work/params.qvi" >"$work/asm.txt" 2>&1 &&
    "$bin_dir/qvtool" bind "$work/params.qvi" -o "$work/params" --runner "$bin_dir/qvrun-bare" >>"$work/asm.txt" 2>&1; then
    (cd "$work" && timeout 10 ./params --help -h --version -? >"$work/params.txt" 2>&1 </dev/null) ||
        fail "bound program: exit code $?"
    [ "$(tr '\n' ' ' <"$work/params.txt")" = "--help -h --version -? " ] ||
        fail "bound program's parameters: $(cat "$work/params.txt")"
else
    fail "bound program: $(cat "$work/asm.txt")"
fi
