#!/usr/bin/env bash
# qvtool run and signals: a termination request to the tool reaches the program it runs,
# the tool reports the program's end (128 + 15) and leaves nothing in the temporary folder.
#
# usage: qvtool_run.sh BIN_DIR
set -u
test_name=qvtool_run
bin_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qvrun-signal.XXXXXX") || exit 2
tool_pid=
trap '[ -n "$tool_pid" ] && kill -KILL "$tool_pid" 2>/dev/null; exec 3>&- ; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}
wait_until() {
    local limit=$(($1 * 50))
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.02
    done
    return 1
}

# A program that waits for a line that never comes: its input is a pipe kept open here.
cat >"$work/wait.qvs" <<'SOURCE'
        .data
line:   .space 2
        .code
        enter 0
        pushw 0
        ldsa line
        sys lineInput
        ret
SOURCE
"$bin_dir/qvtool" asm "$work/wait.qvs" -o "$work/wait.qvi" || { fail "assembly"; exit 1; }
mkdir "$work/tmp"
mkfifo "$work/input"
exec 3<>"$work/input"

(cd "$work" && TMPDIR="$work/tmp" exec "$bin_dir/qvtool" run wait.qvi <"$work/input" >"$work/out.txt" 2>&1 3>&-) &
tool_pid=$!
# The program runs once a child of the tool carries its name as argv[0].
program_runs() {
    local child
    for child in $(pgrep -P "$tool_pid"); do
        [ "$(tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | head -1)" = "wait.qvi" ] && return 0
    done
    return 1
}
wait_until 20 program_runs || fail "the program did not start: $(cat "$work/out.txt")"
tool_ended() {
    local state
    state=$(awk '{ print $3 }' "/proc/$tool_pid/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ]
}
kill -TERM "$tool_pid"
wait_until 20 tool_ended || { fail "qvtool did not end on SIGTERM"; kill -KILL "$tool_pid"; }
wait "$tool_pid"
status=$?
tool_pid=
[ $status -eq 143 ] || fail "exit status $status, expected 143: $(cat "$work/out.txt")"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in the temporary folder: $(ls -A "$work/tmp")"
exit $((failures > 0))
