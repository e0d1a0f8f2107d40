#!/usr/bin/env bash
# `cmake --install` into a temporary root with DESTDIR: the files a user gets, the
# installed qvrun (the reader test) against the installed qvcard, qvtool run finding its
# bare executor in libexec, and the installed man pages read with man -l.
#
# usage: install.sh BIN_DIR
set -u
test_name=install
build_dir=$(cd "$1/.." && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/qvinstall.XXXXXX") || exit 2
bin_dir=$root/usr/bin
source "$(dirname "$0")/link_common.bash"
trap 'link_cleanup; rm -rf "$root"; exit $((failures > 0))' EXIT

DESTDIR=$root cmake --install "$build_dir" --prefix /usr >"$work/install.log" 2>&1 ||
    { fail "cmake --install: $(cat "$work/install.log")"; exit 1; }

diff "$here/installed-files.txt" <(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$work/diff" ||
    fail "installed files:
$(cat "$work/diff")"
for program in qvrun qvtool qvcard; do
    [ -x "$root/usr/bin/$program" ] || fail "$program is not executable"
done

# The installed reader test against the installed stand-in card.
start_card "$work/card.log" --protocol 1 || exit 1
(cd "$work" && timeout 60 "$root/usr/bin/qvrun" 201 3 >"$work/qvrun.txt" 2>&1 </dev/null) || fail "installed qvrun: exit code $?"
stop_card
for line in "  201: Quorvantine Virtual Card Reader COM201 - card present" "Protocols:         T=1" "Correct echoes:    3 of 3"; do
    grep -qxF "$line" "$work/qvrun.txt" || fail "installed qvrun: no line '$line' in:
$(cat "$work/qvrun.txt")"
done

# qvtool run of an installed tool takes the bare executor from libexec.
printf '        .code\n        enter 0\n        pushw 0\n        pushstr "installed"\n        sys printString\n        adjsp -2\n        ret\n' >"$work/p.qvs"
"$root/usr/bin/qvtool" asm "$work/p.qvs" -o "$work/p.qvi" || fail "installed qvtool asm"
[ "$("$root/usr/bin/qvtool" run "$work/p.qvi" </dev/null)" = "installed" ] || fail "installed qvtool run"

for page in qvrun qvtool qvcard; do
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>"$work/man.err" </dev/null)
    [ -s "$work/man.err" ] && fail "man -l $page: $(cat "$work/man.err")"
    grep -q "^NAME" <<<"$text" && grep -qE "^ *$page +- " <<<"$text" || fail "man -l $page printed:
$text"
done
