#!/usr/bin/env bash
# FIFOs where the tools and the executor read or write files of their own: a source of
# asm, dis, bind and run, a chunk file of a folder, qvtool's -o, a response file, the
# trace log and a key file. None is waited on: an input must be a regular file, an output FIFO is written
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
# (standard output and error) that holds MESSAGE; exactly OUTPUT for expect_exactly.
expect() {
    local status=$1 message=$2 output got
    shift 2
    output=$(cd "$work" && timeout 10 "$@" </dev/null 2>&1)
    got=$?
    [ "$got" -ne 124 ] || { fail "$*: still waiting after 10 s"; return; }
    [ "$got" -eq "$status" ] || fail "$*: exit code $got, expected $status: $output"
    if [ -n "${exactly:-}" ]; then
        [ "$output" = "$message" ] || fail "$*: output \"$output\", expected \"$message\""
    else
        [[ $output == *"$message"* ]] || fail "$*: no \"$message\" in: $output"
    fi
}
expect_exactly() { exactly=1 expect "$@"; }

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
sed -e 's/openTraceLog/loadKeyFile/' -e 's/the trace log/a key file/' "$work/trace.qvs" >"$work/keys.qvs"
for p in trace keys; do
    "$tool" asm "$work/$p.qvs" -o "$work/$p.qvi" &&
        "$tool" bind "$work/$p.qvi" -o "$work/$p" --runner "$bin_dir/qvrun-bare" || { fail "building $p"; exit 1; }
done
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
# opened), no trace log (file error 6) and no key file (4); printLong puts a blank before a number.
expect_exactly 1 $'\nFatal error: "@fifo": file "fifo" not found' ./trace @fifo
expect_exactly 0 " 6" ./trace fifo
expect_exactly 0 " 0" ./trace log.txt
expect_exactly 0 " 4" ./keys fifo
echo "DECLARE KEY 1 = 1" >"$work/keys.def"
expect_exactly 0 " 0" ./keys keys.def
exit $((failures > 0))
