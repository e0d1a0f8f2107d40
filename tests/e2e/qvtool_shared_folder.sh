#!/usr/bin/env bash
# qvtool's -o in a shared folder (sticky and writable by all, as /tmp): another user plants
# a link to one of our files, a file or a FIFO at the output's name; asm, dis and bind
# refuse the name and leave everything as it was. A link of our own there is followed, and
# a new name is written. The other user is a throw-away account made for the test, so the
# test needs root; elsewhere it is skipped.
#
# usage: qvtool_shared_folder.sh BIN_DIR
set -u
test_name=qvtool_shared_folder
bin_dir=$(cd "$1" && pwd)
tool=$bin_dir/qvtool
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
    echo "SKIP $test_name: making a throw-away user needs root, useradd and setpriv"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qvshared.XXXXXX") || exit 2
other=qvt$$
made_user=0
trap '[ "$made_user" -eq 1 ] && userdel "$other" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}
# Other tests may be making users at the same moment: the password file's lock is retried.
for _ in $(seq 20); do
    useradd --system --no-create-home --shell /usr/sbin/nologin "$other" 2>/dev/null && { made_user=1; break; }
    sleep 0.2
done
[ "$made_user" -eq 1 ] || { echo "SKIP $test_name: useradd failed"; exit 77; }
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }

chmod 0755 "$work"
mkdir -m 1777 "$work/shared"
shared=$work/shared
cat >"$work/end.qvs" <<'SOURCE'
        end
SOURCE
"$tool" asm "$work/end.qvs" -o "$work/end.qvi" || { fail "assembly"; exit 1; }
echo "keep me" >"$work/victim"

# Each command writes to NAME in the shared folder.
commands=(
    "asm $work/end.qvs -o"
    "dis $work/end.qvi -o"
    "bind $work/end.qvi --runner $bin_dir/qvrun-bare -o"
)
# What the other user plants: a link to our file, a file of their own, a FIFO.
for planted in link file fifo; do
    rm -f "$shared/out"
    case $planted in
        link) as_other ln -s "$work/victim" "$shared/out" ;;
        file) as_other sh -c "echo theirs >'$shared/out'; chmod 0666 '$shared/out'" ;;
        fifo) as_other mkfifo -m 0666 "$shared/out" ;;
    esac
    for command in "${commands[@]}"; do
        # shellcheck disable=SC2086
        output=$(timeout 10 "$tool" $command "$shared/out" 2>&1)
        status=$?
        [ "$status" -eq 2 ] || fail "$planted, ${command%% *}: exit code $status, expected 2: $output"
        [[ $output == *"cannot write $shared/out: it belongs to another user in a shared folder"* ]] ||
            fail "$planted, ${command%% *}: message: $output"
    done
    [ "$(cat "$work/victim")" = "keep me" ] || fail "$planted: our file was written through the planted name"
    [ "$(stat -c %U "$shared/out")" = "$other" ] || fail "$planted: the planted name was replaced"
    [ "$planted" != file ] || [ "$(cat "$shared/out")" = theirs ] || fail "file: the other user's file was written"
done

# A link of our own there is followed; a new name is made.
rm -f "$shared/out"
ln -s "$work/victim" "$shared/out"
"$tool" dis "$work/end.qvi" -o "$shared/out" || fail "our own link was not followed"
grep -q "^\.vers 4.21, 4.15" "$work/victim" || fail "our own link: the listing is not in its target"
"$tool" dis "$work/end.qvi" -o "$shared/new" && [ -f "$shared/new" ] || fail "a new name in the shared folder"
exit $((failures > 0))
