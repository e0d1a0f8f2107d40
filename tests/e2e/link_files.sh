#!/usr/bin/env bash
# Card files through the virtual reader: the program writes and reads a file on the card
# drive "@:", which qvcard keeps in its card-file folder; a missing card file is a file
# error.
#
# usage: link_files.sh BIN_DIR
set -u
test_name=link_files
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_files.qvs || exit 1
for protocol in 0 1; do
    rm -rf "$work/card"
    start_card "$work/card.log" --protocol "$protocol" --files "$work/card" || continue
    run_program "T=$protocol" out.txt link_files
    stop_card
    first=$(head -1 "$work/out.txt")
    [ "$first" = "on the card" ] || fail "T=$protocol: read back: $first"
    [ "$(sed -n 2p "$work/out.txt")" != "0" ] || fail "T=$protocol: a missing card file opened"
    grep -qs "^on the card" "$work/card/note.txt" ||
        fail "T=$protocol: card folder holds: $(od -c "$work/card/note.txt" 2>&1 | head -3)"
    [ ! -e "$work/note.txt" ] || fail "T=$protocol: the card file was written on the local drive"
done
