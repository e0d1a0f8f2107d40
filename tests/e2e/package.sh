#!/usr/bin/env bash
# The Debian package: CPack builds it, `dpkg-deb -c` lists exactly the files the install
# test expects, its control data names the dependencies (pcscd only recommended), and
# lintian reports no error.
#
# usage: package.sh BIN_DIR
set -u
test_name=package
build_dir=$(cd "$1/.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvpackage.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}

(cd "$build_dir" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { fail "cpack: $(cat "$work/cpack.log")"; exit 1; }
deb=$(ls "$work"/tessaline_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { fail "no package in $work: $(cat "$work/cpack.log")"; exit 1; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $NF); print $NF }' | sort >"$work/files.txt"
diff "$here/installed-files.txt" "$work/files.txt" >"$work/diff" || fail "package contents:
$(cat "$work/diff")"

control=$(dpkg-deb -f "$deb" Package Depends Recommends)
grep -q "^Depends: .*libc6" <<<"$control" || fail "no Depends on libc6: $control"
grep -q "^Recommends: .*pcscd" <<<"$control" || fail "pcscd is not recommended: $control"
grep "^Depends:" <<<"$control" | grep -q pcscd && fail "pcscd is a hard dependency: $control"

root_option=()
[ "$(id -u)" -eq 0 ] && root_option=(--allow-root)
lintian "${root_option[@]}" "$deb" >"$work/lintian.txt" 2>&1
grep -q "^E: " "$work/lintian.txt" && fail "lintian errors:
$(cat "$work/lintian.txt")"
exit $((failures > 0))
