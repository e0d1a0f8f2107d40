#!/usr/bin/env bash
# Another user makes the link's objects first (/dev/shm is open to every user): qvcard
# and qvrun refuse them with a message naming the object and its owner, and use none of
# them. Needs root, to act as user nobody (65534) for a moment.
#
# usage: link_foreign.sh BIN_DIR
set -u
test_name=link_foreign
bin_dir=$1
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIP link_foreign: needs root and setpriv to make objects as another user"
    exit 0
fi
source "$(dirname "$0")/link_common.bash"

build_program link_pulled.qvs || exit 1
owner="$(id -nu 65534 2>/dev/null) (65534)"
[ "$owner" = " (65534)" ] && owner=65534

# make_foreign TEXT: the segment of the system's name TEXT, made by user 65534.
make_foreign() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        sh -c 'umask 077; : >"$1"' sh "/dev/shm/$1@$(id -u).$QVLINKTAG" || fail "cannot make $1 as user 65534"
}

# qvcard makes the port's PID mutex.
make_foreign "Quorvantine Polyinspector Mutex 5"
object="/dev/shm/Quorvantine Polyinspector Mutex 5@$(id -u).$QVLINKTAG"
"$bin_dir/qvcard" >"$work/card.txt" 2>&1 </dev/null
status=$?
[ $status -eq 2 ] || fail "qvcard: exit code $status"
expected="qvcard: link object $object belongs to user $owner: refused"
[ "$(cat "$work/card.txt")" = "$expected" ] || fail "qvcard said: $(cat "$work/card.txt")"
rm -f "$object"

# qvrun makes the executor's PID mutex; it ends before any message goes out.
make_foreign "Quorvantine Polyinspector Mutex 9"
object="/dev/shm/Quorvantine Polyinspector Mutex 9@$(id -u).$QVLINKTAG"
start_card "$work/card.log" || exit 1
(cd "$work" && QVPORT=201 timeout 60 ./link_pulled >"$work/out.txt" 2>&1 </dev/null)
status=$?
[ $status -eq 1 ] || fail "qvrun: exit code $status"
grep -qxF "Fatal error: link object $object belongs to user $owner: refused" "$work/out.txt" ||
    fail "qvrun said: $(cat "$work/out.txt")"
stop_card
grep -q "vrm" "$work/card.log" && fail "a message went over the link: $(cat "$work/card.log")"
rm -f "$object"
