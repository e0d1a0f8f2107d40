#!/usr/bin/env bash
# The Debian package: CPack builds it, `dpkg-deb -c` lists exactly the files the install
# test expects, every document its README, guide and manuals point to is among them, the
# README speaks of installed paths, its control data names the dependencies (pcscd only
# recommended, vpcd and pcsc-tools suggested) and the tools' version, and `lintian -I
# --pedantic` reports only what a first upload must (no bug closed by it).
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

# The documents named in the installed README and guide (a name in backquotes) and the
# manuals (a path under the documents' folder) are shipped.
dpkg-deb -x "$deb" "$work/root"
doc=usr/share/doc/tessaline
for named in $(grep -oh '`[a-z/-]*\.\(md\|qvs\)`' "$work/root/$doc/README.md" "$work/root/$doc/guide.md" | tr -d '`' | sort -u); do
    grep -qx "$doc/$named" "$work/files.txt" || fail "the README or guide names $named, which is not shipped"
done
for page in "$work"/root/usr/share/man/man1/*.gz; do
    for named in $(zcat "$page" | grep -o "/$doc/[a-zA-Z/.-]*[a-z]" | sort -u); do
        grep -qx "${named#/}" "$work/files.txt" || fail "$(basename "$page") names $named, which is not shipped"
    done
done
grep -n 'build/\|docs/\|scripts/' "$work/root/$doc/README.md" && fail "the installed README speaks of the source tree"

control=$(dpkg-deb -f "$deb" Package Version Depends Recommends Suggests)
grep -q "^Depends: .*libc6" <<<"$control" || fail "no Depends on libc6: $control"
grep -q "^Recommends: .*pcscd" <<<"$control" || fail "pcscd is not recommended: $control"
grep "^Depends:" <<<"$control" | grep -q pcscd && fail "pcscd is a hard dependency: $control"
for suggested in vsmartcard-vpcd pcsc-tools; do
    grep -q "^Suggests: .*$suggested" <<<"$control" || fail "$suggested is not suggested: $control"
done
version=$("$1/qvtool" --version)
grep -qx "Version: ${version#qvtool }-[0-9]*" <<<"$control" || fail "the package is not $version: $control"

root_option=()
[ "$(id -u)" -eq 0 ] && root_option=(--allow-root)
# Hardening (bind-now, fortified functions), stripped notes and every other tag are
# covered; a first upload closes no bug, which lintian wants of later ones.
# A sanitizer build is never shipped: its programs are not fortified (the sanitizers
# replace those checks), so only its other tags count. The override of the false spelling
# hit in machine code may find nothing to override in another build's code.
allowed="^W: tessaline: initial-upload-closes-no-bugs |^I: tessaline: unused-override spelling-error-in-binary |^N: 0 hints overridden; 1 unused override"
grep -qs "^QV_SANITIZE:BOOL=ON" "$build_dir/CMakeCache.txt" && allowed="$allowed|^I: tessaline: hardening-no-fortify-functions "
lintian "${root_option[@]}" -I --pedantic "$deb" >"$work/lintian.txt" 2>&1
grep -Ev "$allowed" "$work/lintian.txt" | grep -q . && fail "lintian:
$(cat "$work/lintian.txt")"
exit $((failures > 0))
