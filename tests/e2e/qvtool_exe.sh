#!/usr/bin/env bash
# Windows executables as the kit's compiler delivers programs: the image as five QVIR
# resources, linked here by binutils' own Windows tools (windres and ld) as PE32 and PE32+.
# qvtool run and qvtool bind take them; the programs run and print what the same image
# prints when run from its image file; qvtool dis lists the same program.
#
# usage: qvtool_exe.sh BIN_DIR
set -u
test_name=qvtool_exe
bin_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qvexe.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}

cat >"$work/hello.qvs" <<'SOURCE'
        .code
        enter 0
        pushw 0
        pushstr "hello from a Windows executable"
        sys printString
        sys printNewLine
        ldba ParamCount
        b2w
        w2l
        sys printLong
        sys printNewLine
        adjsp -2
        ret
SOURCE
"$bin_dir/qvtool" asm "$work/hello.qvs" -o "$work/hello.qvi" || { fail "assembly"; exit 1; }
"$bin_dir/qvtool" run "$work/hello.qvi" a b </dev/null >"$work/expected.txt" 2>&1 || fail "run of the image file"

# The five chunks as files, cut out of the image file with the container's layout
# (records of "QVIR", name, 32-bit little-endian size, data).
mkdir "$work/chunks"
python3 - "$work/hello.qvi" "$work/chunks" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
count, length = struct.unpack_from('<II', data, len(data) - 16)
at = len(data) - 16 - length
for _ in range(count):
    name = data[at + 4:at + 8].decode().strip()
    size, = struct.unpack_from('<I', data, at + 8)
    open(sys.argv[2] + '/' + name, 'wb').write(data[at + 12:at + 12 + size])
    at += 12 + size
PY
cat >"$work/chunks/program.rc" <<'RC'
VERS QVIR "VERS"
VMTP QVIR "VMTP"
CODE QVIR "CODE"
DATA QVIR "DATA"
EEPR QVIR "EEPR"
RC

"$bin_dir/qvtool" dis "$work/hello.qvi" | tail -n +2 >"$work/listing.txt"
"$bin_dir/qvtool" dis "$work/chunks" | tail -n +2 | diff "$work/listing.txt" - >"$work/diff" || fail "dis of the chunk folder:
$(cat "$work/diff")"
for target in i686 x86_64; do
    exe="$work/hello-$target.exe"
    (cd "$work/chunks" && "$target-w64-mingw32-windres" --preprocessor=cat -O coff program.rc -o "$work/$target.o") ||
        { fail "$target: windres"; continue; }
    "$target-w64-mingw32-ld" --entry=0 "$work/$target.o" -o "$exe" 2>/dev/null || { fail "$target: ld"; continue; }
    "$bin_dir/qvtool" run "$exe" a b </dev/null >"$work/out-$target.txt" 2>&1 || fail "$target: qvtool run exit code $?"
    diff "$work/expected.txt" "$work/out-$target.txt" >"$work/diff" || fail "$target: run output:
$(cat "$work/diff")"
    "$bin_dir/qvtool" bind "$exe" -o "$work/bound-$target" || fail "$target: bind"
    "$work/bound-$target" a b </dev/null >"$work/bound-$target.txt" 2>&1 || fail "$target: bound program exit code $?"
    diff "$work/expected.txt" "$work/bound-$target.txt" >"$work/diff" || fail "$target: bound output:
$(cat "$work/diff")"
    "$bin_dir/qvtool" dis "$exe" | tail -n +2 | diff "$work/listing.txt" - >"$work/diff" || fail "$target: dis:
$(cat "$work/diff")"
done
grep -q "hello from a Windows executable" "$work/expected.txt" || fail "the program printed: $(cat "$work/expected.txt")"
exit $((failures > 0))
