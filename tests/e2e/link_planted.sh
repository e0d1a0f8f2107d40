#!/usr/bin/env bash
# Names the link cannot use: a QVLINKTAG too long for a name is refused alike by qvcard
# and qvrun (cut to fit, two long tags would meet in one name space), and a folder
# planted at an object's name is told as what it is and whose.
#
# usage: link_planted.sh BIN_DIR
set -u
test_name=link_planted
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_pulled.qvs || exit 1
own_tag=$QVLINKTAG

# The two sides of the issue's case: a qvcard under 300 x's, a qvrun under the same and more.
long=$(printf 'x%.0s' $(seq 300))
refusal="QVLINKTAG is longer than 128 characters: refused"
QVLINKTAG=$long timeout 20 "$bin_dir/qvcard" >"$work/card.txt" 2>&1 </dev/null
status=$?
[ $status -eq 2 ] || fail "qvcard, long tag: exit code $status"
[ "$(cat "$work/card.txt")" = "qvcard: $refusal" ] || fail "qvcard, long tag, said: $(cat "$work/card.txt")"
(cd "$work" && QVLINKTAG=${long}DIFFERENT QVPORT=201 timeout 60 ./link_pulled >"$work/out.txt" 2>&1 </dev/null)
status=$?
[ $status -eq 1 ] || fail "qvrun, long tag: exit code $status"
grep -qxF "Fatal error: $refusal" "$work/out.txt" || fail "qvrun, long tag, said: $(cat "$work/out.txt")"
ls /dev/shm | grep -q "xxxxxxxx" && fail "a long-tag object was made: $(ls /dev/shm | grep xxxxxxxx)"

# A folder at the executor's PID mutex, and one at qvcard's.
owner="$(id -nu) ($(id -u))"
object="/dev/shm/Quorvantine Polyinspector Mutex 9@$(id -u).$own_tag"
mkdir "$object" || fail "cannot make $object"
(cd "$work" && QVPORT=201 timeout 60 ./link_pulled >"$work/out.txt" 2>&1 </dev/null)
status=$?
[ $status -eq 1 ] || fail "qvrun, folder: exit code $status"
grep -qxF "Fatal error: link object $object is a directory owned by user $owner: refused" "$work/out.txt" ||
    fail "qvrun, folder, said: $(cat "$work/out.txt")"
rmdir "$object"

object="/dev/shm/Quorvantine Polyinspector Mutex 5@$(id -u).$own_tag"
mkdir "$object" || fail "cannot make $object"
timeout 20 "$bin_dir/qvcard" >"$work/card.txt" 2>&1 </dev/null
status=$?
[ $status -eq 2 ] || fail "qvcard, folder: exit code $status"
[ "$(cat "$work/card.txt")" = "qvcard: link object $object is a directory owned by user $owner: refused" ] ||
    fail "qvcard, folder, said: $(cat "$work/card.txt")"
rmdir "$object"
[ $failures -eq 0 ] && echo "PASS $test_name"
