#!/usr/bin/env bash
# The PC/SC reader list through a private pcscd with two vpcd readers, a qvcard card in
# each (T=0 in the first, T=1 in the second): calls 86 and 87 for every index and ports
# 100-103 with the default reader set to the second ("default" and "DEFAULT"), with no
# setting (the keys are made), with a reader that is not there, and with a name too long
# for the setting.
#
# usage: pcsc_readers.sh BIN_DIR
set -u
test_name=pcsc_readers
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

build_program pcsc_readers.qvs || exit 1
start_daemon || exit 1
start_card 0 "$work/card0.log" || exit 1
start_card 1 "$work/card1.log" --protocol 1 --historical Second || exit 1

# list READER0 READER1 DEFAULT: the expected count and call 87 lines.
list() {
    printf 'count 2 0\nentry 0 0 %s\nentry 1 0 %s\nentry 2 0 %s\nentry 3 6790\n' "$3" "$1" "$2"
}
# card NAME HISTORICAL: a port whose reader holds a card that answers.
card() {
    printf ' 9000 %s\n reset 9000 %s\n echo 9000 hello card\n read ABC9000\n' "$1" "$2"
}
# dead STATUS: a port that gives STATUS for everything (the read's data area stays blank).
dead() {
    printf ' %s\n reset %s\n echo %s hello card\n read    %s\n' "$1" "$1" "$1" "$1"
}

# The default is the second reader: 100 is it, 101 the first, 102 the second again
# (busy: port 100 holds it exclusively), 103 is past the list.
second_default="$(list "$reader0" "$reader1" "$reader1")
port 64$(card "$reader1" Second)
port 65$(card "$reader0" Tessaline)
port 66$(dead 67A0)
port 67$(dead 6790)"
for name in default DEFAULT; do
    set_default "$reader1" "$name"
    run_program "value $name" "out-$name.txt" pcsc_readers
    expect_output "value $name" "$second_default" "out-$name.txt"
done

# No setting: the first listed reader is the default, and the keys are made.
rm -f "$QVREGISTRY"
run_program "no setting" out-none.txt pcsc_readers
expect_output "no setting" "$(list "$reader0" "$reader1" "$reader0")
port 64$(card "$reader0" Tessaline)
port 65$(dead 67A0)
port 66$(card "$reader1" Second)
port 67$(dead 6790)" out-none.txt
for key in 'SOFTWARE\Quorvantine\TLPCSC' 'SOFTWARE\Quorvantine\TLPCSC\Default'; do
    grep -qxF "[HKEY_CURRENT_USER\\$key]" "$QVREGISTRY" || fail "key $key not made: $(cat "$QVREGISTRY")"
done

# A reader that is not there: entry 0 names it, port 100 has no reader.
set_default "Gone Reader 00 00"
run_program "absent reader" out-gone.txt pcsc_readers
expect_output "absent reader" "$(list "$reader0" "$reader1" "Gone Reader 00 00")
port 64$(dead 6790)
port 65$(card "$reader0" Tessaline)
port 66$(card "$reader1" Second)
port 67$(dead 6790)" out-gone.txt

# A name of 300 bytes does not fit the setting's buffer: as if there were no setting.
set_default "$(printf 'R%.0s' {1..300})"
run_program "long name" out-long.txt pcsc_readers
head -2 "$work/out-long.txt" | diff <(list "$reader0" "$reader1" "$reader0" | head -2) - >"$work/diff" ||
    fail "long name: $(cat "$work/diff")"

# The keys are made in a settings file reached through a symbolic link: the link stays,
# its target gets them and keeps its mode.
mkdir -p "$work/real"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n"x"="y"\n' >"$work/real/settings.reg"
chmod 644 "$work/real/settings.reg"
rm -f "$QVREGISTRY"
ln -s real/settings.reg "$QVREGISTRY"
run_program "linked settings" out-linked.txt pcsc_readers
[ -L "$QVREGISTRY" ] || fail "linked settings: the link was replaced"
[ "$(stat -c %a "$work/real/settings.reg")" = 644 ] || fail "linked settings: mode $(stat -c %a "$work/real/settings.reg")"
grep -qxF '[HKEY_CURRENT_USER\SOFTWARE\Quorvantine\TLPCSC\Default]' "$work/real/settings.reg" &&
    grep -qxF '"x"="y"' "$work/real/settings.reg" || fail "linked settings: $(cat "$work/real/settings.reg")"

# A settings file over the size cap is not read, and not replaced by the two new keys.
rm -f "$QVREGISTRY"
{ cat "$work/real/settings.reg"; head -c $((16 * 1024 * 1024)) /dev/zero | tr '\0' ';'; } >"$QVREGISTRY"
cp "$QVREGISTRY" "$work/large.reg"
run_program "large settings" out-large.txt pcsc_readers
cmp -s "$QVREGISTRY" "$work/large.reg" || fail "large settings: the file was rewritten"
grep -qxF "qvrun: settings file $QVREGISTRY: not written, as it was not read whole" "$work/out-large.txt" ||
    fail "large settings said: $(head -c 500 "$work/out-large.txt")"
