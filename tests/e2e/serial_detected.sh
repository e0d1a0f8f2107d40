#!/usr/bin/env bash
# The four serial reader models as detection finds them by their modem lines, through
# qvrun-simserial (the executor with simulated devices behind its serial lines, built
# for the tests only): under T=0 and T=1 the reader's name, a reset, card commands, an
# encrypted session with its trace log, card files and a card pulled out during a
# command; the speeds the readers negotiate; Pellan's five failed resets; EM-Marin's
# parity error.
#
# usage: serial_detected.sh BIN_DIR
set -u
test_name=serial_detected
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"
runner="$bin_dir/../tests/qvrun-simserial"
settings

# build NAME.qvs: assembles tests/e2e/NAME.qvs and binds it to the test executor.
build() {
    local name=${1%.qvs}
    "$bin_dir/qvtool" asm "$here/$1" -o "$work/$name.qvi" &&
        "$bin_dir/qvtool" bind "$work/$name.qvi" -o "$work/$name" --runner "$runner" ||
        { fail "building $1"; return 1; }
}
# run OUT PROGRAM DEVICE: the program on COM1 with that simulated device.
run() {
    (cd "$work" && QVSIMCOM1=$3 QVPORT=1 timeout 60 "./$2" >"$1" 2>&1 </dev/null) ||
        fail "$3: $2 ended with $?"
}

for program in link_card link_session link_files link_pulled serial_parity; do
    build $program.qvs || exit 1
done
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS

commands="9000
9000 Tessaline
9000 hello card
9000 hello card
ABC9000
9000
6D00"

while read -r model name; do
    for t1 in "" t1; do
        label="$model ${t1:-t0}"
        run card.txt link_card "$model $t1"
        expect_output "$label" "9000 $name
$commands" card.txt

        rm -f "$work/trace.txt"
        run session.txt link_session "$model $t1 keys=$work/keys.def"
        expect_output "$label session" "$(printf '9000\n9000 22\n6106 secret\n9000 0\n9000 plain')" session.txt
        [ "$(head -2 "$work/trace.txt" | cut -c1-7)" = "Port 1
ATR: 3B" ] || fail "$label: the trace starts with $(head -2 "$work/trace.txt")"
        if grep "^->" "$work/trace.txt" | grep -q "73 65 63 72 65 74"; then
            fail "$label: the session's command went out in the clear"
        fi

        rm -rf "$work/card" "$work/note.txt"
        run files.txt link_files "$model $t1 files=$work/card"
        [ "$(head -1 "$work/files.txt")" = "on the card" ] || fail "$label files: $(head -1 "$work/files.txt")"
        grep -qs "^on the card" "$work/card/note.txt" || fail "$label: the card file is not on the card"

        # The card goes during the command: the framed readers and Pellan's controller
        # say so; EM-Marin's card just stops answering. Then there is no card.
        pulled=6793
        [ "$model" = EM-Marin ] && pulled=679A
        run pulled.txt link_pulled "$model $t1 pull-after=0"
        expect_output "$label pulled" "$(printf '9000\n%s\n6792' $pulled)" pulled.txt
    done
done <<'MODELS'
Pellan Pellan intern 2.3
EM-Marin EM-Marin EMSK4600
Kestrel Kestrel    KT-2 v1.04
GemCore GemCore-R1.21 Serial
MODELS

# Speeds: a card offering DI 8 ends at 115,200 bit/s on EM-Marin (and a T=1 card there
# gets the IFS request); one offering DI 3 and T=1 goes to T=1 at 19,200 on Pellan.
run fast.txt link_card "EM-Marin ta1=18"
expect_output "EM-Marin at 115,200" "9000 EM-Marin EMSK4600
$commands" fast.txt
run fast1.txt link_card "EM-Marin t1 ta1=18"
expect_output "EM-Marin T=1 at 115,200" "9000 EM-Marin EMSK4600
$commands" fast1.txt
run pellan.txt link_card "Pellan offer-t1 ta1=13"
expect_output "Pellan at 19,200" "9000 Pellan intern 2.3
$commands" pellan.txt

# Pellan's controller answers the reset request without an ATR: four times is still a
# reset, five times is swCardError.
run four.txt link_card "Pellan reset-failures=4"
[ "$(sed -n 3p "$work/four.txt")" = "9000 Tessaline" ] || fail "Pellan, 4 failed resets: $(sed -n 3p "$work/four.txt")"
run five.txt link_card "Pellan reset-failures=5"
[ "$(sed -n 3p "$work/five.txt")" = "6795" ] || fail "Pellan, 5 failed resets: $(sed -n 3p "$work/five.txt")"

# EM-Marin: the byte after library 192 function 241 goes out with odd parity; the card
# signals the error over the echo, that command times out, the next one goes through.
run parity.txt serial_parity "EM-Marin"
expect_output "EM-Marin parity error" "$(printf '9000\n679A hello card\n9000 hello card')" parity.txt
