#!/usr/bin/env bash
# Standard output closed (>&-) or full (>/dev/full) in transcript mode: the executor hands
# the console back without aborting, tells on standard error once that the screen could
# not be written, and ends with exit code 1; a fatal error's message then reaches standard
# error too. With standard output closed, a file the program opens never receives the
# screen's rows.
#
# usage: console_output_fails.sh BIN_DIR
set -u
test_name=console_output_fails
bin_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qvstdout.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}

# ends: one line, a normal end. fatal: one line, then an untrapped P-code error.
# scrolls: 30 lines while a file is open for writing, then a line into the file.
cat >"$work/ends.qvs" <<'SOURCE'
        pushw 0
        pushstr "Hello"
        sys printString
        sys printNewLine
        adjsp -2
        end
SOURCE
cat >"$work/fatal.qvs" <<'SOURCE'
        pushw 0
        pushstr "Hello"
        sys printString
        sys printNewLine
        adjsp -2
        error 2
        end
SOURCE
{
    printf '        pushw 1\n        pushw 0\n        pushstr "out.txt"\n        sys openFile, 0x48\n'
    printf '        pushw 0\n'
    for _ in $(seq 30); do
        printf '        pushstr "on the screen"\n        sys printString\n        sys printNewLine\n'
    done
    printf '        adjsp -2\n        pushw 1\n        pushstr "in the file"\n        sys printString\n'
    printf '        sys closeFile\n        end\n'
} >"$work/scrolls.qvs"
for p in ends fatal scrolls; do
    "$bin_dir/qvtool" asm "$work/$p.qvs" -o "$work/$p.qvi" &&
        "$bin_dir/qvtool" bind "$work/$p.qvi" -o "$work/$p" --runner "$bin_dir/qvrun-bare" ||
        { fail "building $p"; exit 1; }
done

# check PROGRAM REDIRECTION ERRNO EXPECTED_STDERR
check() {
    local program=$1 redirection=$2 error=$3 expected=$4 status
    rm -f "$work/out.txt"
    (cd "$work" && eval "timeout 20 ./$program </dev/null 2>stderr.txt $redirection")
    status=$?
    local label="$program $redirection"
    [ "$status" -eq 1 ] || fail "$label: exit code $status, expected 1"
    expected=${expected//ERRNO/$error}
    [ "$(cat "$work/stderr.txt")" = "$expected" ] ||
        fail "$label: standard error:"$'\n'"$(cat "$work/stderr.txt")"$'\n'"--- expected:"$'\n'"$expected"
    if [ -f "$work/out.txt" ] && grep -q "on the screen" "$work/out.txt"; then
        fail "$label: the screen went into the program's file"
    fi
}

for form in "closed >&- 9" "full >/dev/full 28"; do
    read -r _ redirection error <<<"$form"
    check ends "$redirection" "$error" $'\nFatal error: write(): error = ERRNO'
    check fatal "$redirection" "$error" $'\nFatal error: PCode error 2 at PC=000E\n\nFatal error: write(): error = ERRNO'
    # The row scrolling off fails first: that one failure ends the run and is told once.
    check scrolls "$redirection" "$error" $'\nFatal error: write(): error = ERRNO'
done
exit $((failures > 0))
