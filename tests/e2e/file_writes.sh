#!/usr/bin/env bash
# Writes that cannot reach the disk: a program writes blocks of 250 bytes into /dev/full,
# into a 64 KB file system and under a file-size limit. Whatever the program was told, no
# failure goes unreported: a failed write is file error 9, a failed close 10, and output
# lost when the executor closes the file at the end is a fatal error naming the file.
# When no failure was reported, every byte is in the file; when one was, the file holds
# the start of what was written and nothing else.
#
# usage: file_writes.sh BIN_DIR
set -u
bin_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvwrites.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL file_writes: $*"
    failures=$((failures + 1))
}

"$bin_dir/qvtool" asm "$here/file_writes.qvs" -o "$work/writes.qvi" &&
    "$bin_dir/qvtool" bind "$work/writes.qvi" -o "$work/writes" --runner "$bin_dir/qvrun-bare" ||
    { echo "FAIL file_writes: building the program"; exit 1; }
yes 0123456789 | tr -d '\n' | head -c 67500 >"$work/expected"
ln -s /dev/full "$work/full.bin"
mkdir "$work/tiny"

# check LABEL "PREFIX..." FILE ARGS...: runs the program (PREFIX is a command put in front,
# such as a limit) in $work; its output and exit code must be the expected ones (in
# $expected and $expected_status), and FILE, unless it is -, must hold the start of the
# data: all of it for a run that reported nothing.
check() {
    local label=$1 prefix=$2 file=$3
    shift 3
    local output status
    output=$(cd "$work" && eval "$prefix" timeout 60 ./writes "$@" 2>&1 </dev/null)
    status=$?
    [ "$status" -eq "$expected_status" ] || fail "$label: exit code $status, expected $expected_status"
    [ "$output" = "$expected" ] || fail "$label: output differs:"$'\n'"$output"$'\n'"--- expected:"$'\n'"$expected"
    [ "$file" = - ] && return
    local size
    size=$(stat -c %s "$work/$file" 2>/dev/null) || { fail "$label: no file $file"; return; }
    cmp -s -n "$size" "$work/$file" "$work/expected" || fail "$label: the file is not the start of the data"
    if [[ $output != *"error 9"* && $output != *"close 10"* && $output != *"Fatal error"* ]]; then
        [ "$size" -eq $(($2 * 250)) ] || fail "$label: $size bytes in the file, no error reported for $(($2 * 250))"
    fi
}

# The executor buffers what it writes in blocks of the file's preferred size: the write
# that overflows a block which cannot be written is the first to hear of it.
first_failing() {  # BYTES_THAT_FIT BLOCK: the blocks of 250 bytes written before the failure
    echo $((($1 + $2) / 250))
}
device_block=$(stat -L -c %o /dev/full)
file_block=$(stat -c %o "$work")

# /dev/full accepts nothing: the executor's buffer hides that until the file is closed.
expected_status=1 expected=$'written 10\nerror 0\n\nFatal error: full.bin: file write error'
check "/dev/full, left open" "" - full.bin 10
expected_status=0 expected=$'written 10\nerror 0\nclose 10'
check "/dev/full, closed by the program" "" - full.bin 10 close
expected_status=0 expected="written $(first_failing 0 "$device_block")"$'\nerror 9'
check "/dev/full, more than a buffer" "" - full.bin 270

# A file-size limit of 8 KB: the write that passes it fails with error 9 instead of the
# signal that ends the process; what fits is written whole.
expected_status=0 expected="written $(first_failing 8192 "$file_block")"$'\nerror 9'
check "8 KB limit" "ulimit -f 8;" limited.bin limited.bin 270
expected_status=0 expected=$'written 20\nerror 0\nclose 0'
check "8 KB limit, 5000 bytes" "ulimit -f 8;" limited.bin limited.bin 20 close

# A 64 KB file system, where this machine lets a private mount namespace mount one. The
# namespace ends with the program, so the file is copied out before.
cat >"$work/in-tiny" <<'END'
#!/bin/sh
mount -t tmpfs -o size=64k tmpfs tiny || exit 99
"$@"
status=$?
cp tiny/out.bin tiny-out.bin
exit $status
END
chmod +x "$work/in-tiny"
if unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs "$0"' "$work/tiny" 2>/dev/null; then
    # 270 blocks fill 16 buffers of 4 KB (a tmpfs block), which fit exactly; the last 1964
    # bytes stay in the buffer until the end, where they cannot be written.
    expected_status=1 expected=$'written 270\nerror 0\n\nFatal error: tiny/out.bin: file write error'
    check "64 KB file system, left open" "unshare -m ./in-tiny" tiny-out.bin tiny/out.bin 270
    expected_status=0 expected=$'written 270\nerror 0\nclose 10'
    check "64 KB file system, closed by the program" "unshare -m ./in-tiny" tiny-out.bin tiny/out.bin 270 close
    expected_status=0 expected=$'written 262\nerror 0\nclose 0'
    check "64 KB file system, 65500 bytes" "unshare -m ./in-tiny" tiny-out.bin tiny/out.bin 262 close
    expected_status=0 expected="written $(first_failing 65536 4096)"$'\nerror 9'
    check "64 KB file system, more than fits" "unshare -m ./in-tiny" tiny-out.bin tiny/out.bin 300
else
    echo "SKIP file_writes: no private mount namespace for a 64 KB file system here (the file-size limit stands in)"
fi

[ "$failures" -eq 0 ] && echo "PASS file_writes"
exit $((failures > 0))
