#!/usr/bin/env bash
# The built-in card-reader test (qvrun alone) against qvcard: its whole output under T=0
# and T=1, with and without a key file, compared with tests/e2e/readertest/*.out; without
# a card; its help and a bad parameter.
#
# The scan lines of the serial ports (1-4) and of PC/SC depend on the machine's readers
# and on what this build can reach, so they are checked for their form and left out of the
# comparison; so are the timings of the round-trip line.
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
        sed -E 's/^Round trip: [0-9]+ ms for all, [0-9]+ ms per command$/Round trip: N ms for all, N ms per command/' \
            >"$work/$out.cmp"
    [ -n "${QV_UPDATE_GOLDEN:-}" ] && cp "$work/$out.cmp" "$golden/$expected"
    diff "$golden/$expected" "$work/$out.cmp" >"$work/diff" || fail "$label output:
$(cat "$work/diff")"
}

run_builtin() {
    local out=$1
    shift
    (cd "$work" && timeout 60 "$bin_dir/qvrun" "$@" >"$work/$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq 0 ] || fail "$out: exit code $status"
}

for protocol in 0 1; do
    if [ $protocol = 0 ]; then options=(--ta1 13); else options=(--ifsc 64); fi
    start_card "$work/card$protocol.log" --protocol "$protocol" "${options[@]}" --keys "$work/keys.def" || continue
    run_builtin "t$protocol.txt" 201 5
    compare "T=$protocol" "t$protocol.out" "t$protocol.txt"
    run_builtin "t$protocol-keys.txt" 201 5 keys.def
    compare "T=$protocol with keys" "t$protocol-keys.out" "t$protocol-keys.txt"
    # The scratch file of the answer-to-reset is gone again, and a file of that name that
    # was there before is the user's: it stays as it was, and only the historical bytes show.
    [ ! -e "$work/readertest.atr" ] || fail "T=$protocol: readertest.atr left behind"
    echo "mine" >"$work/readertest.atr"
    run_builtin "t$protocol-own.txt" 201 1
    [ "$(cat "$work/readertest.atr")" = "mine" ] || fail "T=$protocol: the user's readertest.atr was changed"
    grep -qxF "Answer-to-reset:   not available (no scratch file readertest.atr here)" "$work/t$protocol-own.txt" &&
        grep -qxF "Historical text:   Tessaline" "$work/t$protocol-own.txt" ||
        fail "T=$protocol with readertest.atr present: $(cat "$work/t$protocol-own.txt")"
    rm "$work/readertest.atr"
    stop_card
done

# Port 5 is no reader port at all (invalid on every machine): the test moves on to the
# first reader that holds a card. With the card pulled out there is nothing to test.
start_card "$work/card.log" || exit 1
run_builtin "fallback.txt" 5 1
compare "fallback" "fallback.out" "fallback.txt"
stop_card
start_card "$work/nocard.log" --no-card || exit 1
run_builtin "nocard.txt" 201
compare "no card" "nocard.out" "nocard.txt"
stop_card

run_builtin "help.txt" -?
diff "$golden/help.out" "$work/help.txt" >"$work/diff" || fail "help:
$(cat "$work/diff")"
run_builtin "bad.txt" 201 many
[ "$(cat "$work/bad.txt")" = "bad parameter many (-? for help)" ] || fail "bad parameter: $(cat "$work/bad.txt")"
