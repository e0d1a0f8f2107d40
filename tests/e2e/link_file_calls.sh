#!/usr/bin/env bash
# Every file call on card files against qvcard under T=0 and T=1: directories, drives,
# blocks, typed items, print statements, names, attributes, file information, the
# control call, close-all, and the card's own error codes. The program prints what it
# reads back; the card folder must then hold what it wrote, and the local drive nothing.
#
# usage: link_file_calls.sh BIN_DIR
set -u
test_name=link_file_calls
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_file_calls.qvs link_hex.qvs || exit 1

# Text on a card file keeps its bare line feed; the tab reaches column 30.
text_line=$(printf '%-29s%s' " 42  2.500000" "end")
expected="[\\dir][@] 0
 10  11 -1  0 [CD] 5 [XY] 3 [CD] 0
 1  300  1.500000 [str]fix 4  0
[$text_line][ 42 ] 0
 4 [items.txt] 32  16 0000000A200000  27  4  0
 25  5  0
 5  0
 0  4 [C][\\] 0"

for protocol in 0 1; do
    rm -rf "$work/card"
    log="$work/card$protocol.log"
    start_card "$log" --protocol "$protocol" --files "$work/card" || continue
    run_program "T=$protocol" out.txt link_file_calls
    stop_card
    expect_output "T=$protocol" "$expected" out.txt

    cmp -s <(printf 'ABCDEF\0\0XY') "$work/card/dir/blocks.dat" ||
        fail "T=$protocol: blocks.dat holds $(od -c "$work/card/dir/blocks.dat" 2>&1 | head -2)"
    cmp -s <(printf 'AB\0\0CD\0\0') "$work/card/dir/rec.dat" ||
        fail "T=$protocol: rec.dat holds $(od -c "$work/card/dir/rec.dat" 2>&1 | head -2)"
    cmp -s <(printf '%s\n' "$text_line") "$work/card/dir/text.txt" ||
        fail "T=$protocol: text.txt holds $(od -c "$work/card/dir/text.txt" 2>&1 | head -3)"
    [ -f "$work/card/dir/ctl.dat" ] || fail "T=$protocol: the control call made no ctl.dat"
    [ ! -e "$work/card/dir/items.txt" ] || fail "T=$protocol: items.txt was not deleted"
    [ ! -e "$work/card/gone" ] || fail "T=$protocol: the directory gone was not removed"
    for name in blk.dat blocks.dat items.txt text.txt ctl.dat dir; do
        [ ! -e "$work/$name" ] || fail "T=$protocol: $name was made on the local drive"
    done
    # One close-all command (C0 18 8B) for the 16 card files.
    count=$(grep -c -- "-> .*C0 18 8B 00" "$log")
    [ "$count" = 1 ] || fail "T=$protocol: $count close-all commands reached the card"
done
