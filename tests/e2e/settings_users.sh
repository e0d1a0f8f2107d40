#!/usr/bin/env bash
# The settings file of a user without HOME: it comes from the user's home as the password
# database gives it, never from the current folder, where another user may have put one
# (here in a shared sticky folder, choosing port 3); and a settings file in the home that
# belongs to another user is refused with a message. Needs root, to make two throw-away
# users.
#
# usage: settings_users.sh BIN_DIR
set -u
test_name=settings_users
bin_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
    echo "SKIP $test_name: needs root, useradd and setpriv to make throw-away users"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qvusers.XXXXXX") || exit 2
chmod 755 "$work"
victim=qvv$$
intruder=qvi$$
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}
# The password database is locked while another test adds or removes a user: try again.
retry() {
    for _ in $(seq 50); do "$@" 2>/dev/null && return 0; sleep 0.1; done
    "$@"
}
cleanup() {
    retry userdel "$victim" >/dev/null 2>&1
    retry userdel "$intruder" >/dev/null 2>&1
    rm -rf "$work"
}
trap 'cleanup; exit $((failures > 0))' EXIT

home="$work/home"
if ! retry useradd -M -d "$home" -s /bin/sh "$victim" || ! retry useradd -M -d "$work/none" -s /bin/sh "$intruder"; then
    echo "SKIP $test_name: useradd cannot make users here"
    exit 77
fi
mkdir -p "$home/.config/Quorvantine" "$work/shared"
chmod 1777 "$work/shared"

cat >"$work/port.qvs" <<'QVS'
        .code
        pushw 0                         ; every print goes to the console
        pushstr "port"
        sys printString
        ldba ComPort
        b2w
        w2l
        sys printLong
        sys printNewLine
        end
QVS
"$bin_dir/qvtool" asm "$work/port.qvs" -o "$work/port.qvi" &&
    "$bin_dir/qvtool" bind "$work/port.qvi" -o "$work/port" --runner "$bin_dir/qvrun-bare" ||
    { fail "the program cannot be made"; exit 1; }

settings() {
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Quorvantine\\TessalinePro]\n"QVPORT"=dword:%08x\n' "$1"
}
settings 2 >"$home/.config/Quorvantine/registry.reg"
chown -R "$victim:$victim" "$home"
# The other user's file in the shared folder the victim works in.
(cd "$work/shared" && setpriv --reuid="$intruder" --regid="$intruder" --clear-groups sh -c \
    'umask 022; mkdir -p .config/Quorvantine && cat >.config/Quorvantine/registry.reg') < <(settings 3)
[ -s "$work/shared/.config/Quorvantine/registry.reg" ] || fail "the other user's file was not made"

# run_as_victim OUT: the program in the shared folder, with no HOME and no XDG_CONFIG_HOME.
run_as_victim() {
    (cd "$work/shared" && env -i PATH=/usr/bin:/bin setpriv --reuid="$victim" --regid="$victim" --clear-groups \
        timeout 30 "$work/port" >"$1" 2>&1 </dev/null)
}

run_as_victim "$work/out1.txt" || fail "exit code $? (home's settings)"
[ "$(cat "$work/out1.txt")" = "port 2" ] || fail "the home's settings were not used: $(cat "$work/out1.txt")"

# The home's file given to the other user: refused, the port stays 1.
chown "$intruder:$intruder" "$home/.config/Quorvantine/registry.reg"
run_as_victim "$work/out2.txt" || fail "exit code $? (another user's file)"
expected="qvrun: settings file $home/.config/Quorvantine/registry.reg: belongs to user $intruder ($(id -u "$intruder")), ignored
port 1"
[ "$(cat "$work/out2.txt")" = "$expected" ] || fail "another user's file: $(cat "$work/out2.txt")"
[ $failures -eq 0 ] && echo "PASS $test_name"
