#!/usr/bin/env bash
# FIFOs where the tools and the executor read or write files of their own: a source of
# asm, dis, bind and run, a chunk file of a folder, qvtool's -o, a response file and the
# trace log. None is waited on: an input must be a regular file, an output FIFO is written
# only when something reads it. Every run is under a time limit, so a wait fails the test.
#
# usage: fifo_files.sh BIN_DIR
set -u
test_name=fifo_files
bin_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvfifo.XXXXXX") || exit 2
trap 'exec 3>&- ; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}
tool=$bin_dir/qvtool

# expect STATUS MESSAGE COMMAND...: the command ends in time with the status and a message
# (standard output and error) that holds MESSAGE.
expect() {
    local status=$1 message=$2 output got
    shift 2
    output=$(cd "$work" && timeout 10 "$@" </dev/null 2>&1)
    got=$?
    [ "$got" -ne 124 ] || { fail "$*: still waiting after 10 s"; return; }
    [ "$got" -eq "$status" ] || fail "$*: exit code $got, expected $status: $output"
    [[ $output == *"$message"* ]] || fail "$*: no \"$message\" in: $output"
}

cat >"$work/trace.qvs" <<'SOURCE'
; Opens the trace log named by its first parameter and prints the file error.
        pushb 255                       ; the dynamic string Param(1)
        pushw 1
        pushw Param
        elem
        sys openTraceLog
        pushw 0
        ldba FileError
        b2w
        w2l
        sys printLong
        sys printNewLine
        adjsp -2
        end
SOURCE
"$tool" asm "$work/trace.qvs" -o "$work/trace.qvi" &&
    "$tool" bind "$work/trace.qvi" -o "$work/trace" --runner "$bin_dir/qvrun-bare" || { fail "building"; exit 1; }
mkfifo "$work/fifo"
mkdir "$work/chunks"
for chunk in VERS VMTP DATA EEPR; do : >"$work/chunks/$chunk"; done
mkfifo "$work/chunks/CODE"

# Inputs: refused at once, whichever command reads them.
expect 2 "fifo is not a regular file" "$tool" asm fifo -o out.qvi
expect 2 "fifo is not a regular file" "$tool" dis fifo
expect 2 "fifo is not a regular file" "$tool" bind fifo -o out --runner "$bin_dir/qvrun-bare"
expect 2 "fifo is not a regular file" "$tool" run --runner "$bin_dir/qvrun-bare" fifo
expect 2 "chunks/CODE is not a regular file" "$tool" run --runner "$bin_dir/qvrun-bare" chunks
expect 2 "cannot read the runner fifo" "$tool" bind trace.qvi -o out --runner fifo
[ ! -e "$work/out" ] && [ ! -e "$work/out.qvi" ] || fail "an output was written for a refused input"

# Outputs: a FIFO no one reads is refused at once.
expect 2 "cannot write fifo: is a FIFO that no one reads" "$tool" dis trace.qvi -o fifo
expect 2 "cannot write fifo: is a FIFO that no one reads" "$tool" asm trace.qvs -o fifo
expect 2 "cannot write fifo: is a FIFO that no one reads" "$tool" bind trace.qvi -o fifo --runner "$bin_dir/qvrun-bare"
[ -p "$work/fifo" ] || fail "the FIFO was replaced"
# ... and one that is read is written, as asked.
exec 3<>"$work/fifo"
expect 0 "" "$tool" dis trace.qvi -o fifo
dd if="$work/fifo" iflag=nonblock of="$work/listing" 2>/dev/null
grep -q "sys openTraceLog" "$work/listing" || fail "the listing did not come through the FIFO: $(cat "$work/listing")"
exec 3>&-

# The executor: a FIFO is no response file ("not found", as for any file that cannot be
# opened) and no trace log (file error 6).
expect 1 $'\nFatal error: "@fifo": file "fifo" not found' ./trace @fifo
expect 0 $'6' ./trace fifo
expect 0 $'0' ./trace log.txt
exit $((failures > 0))
