#!/usr/bin/env bash
# The string modes of the card instruction (2, 4, 5, 6, 8, 9) against qvcard under T=0
# and T=1: the status words, ResponseLength, the data area and the string the program
# sees, and the command bytes that reached the card (from qvcard's message log).
#
# usage: link_modes.sh BIN_DIR
set -u
test_name=link_modes
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_modes.qvs link_hex.qvs || exit 1

# Status word, ResponseLength, fixed part, string. Under T=0 a command with data and no
# Le gets the card's 61 xx alone: no data came, so the status becomes 90 00.
expected() {
    local t1=$(($1 == 1))
    ((t1)) && echo "6106 06 5859 61626364" || echo "9000 00 5859 61626364"   # mode 2
    ((t1)) && echo "6102 02  6869" || echo "9000 00  6869"                   # mode 6
    ((t1)) && echo "6105 05 58 6162" || echo "9000 00 58 6162"               # mode 4, Lc 5
    ((t1)) && echo "6103 03 58595A 6162" || echo "9000 00 58595A 6162"       # mode 4, Lc 3
    ((t1)) && echo "6102 02  7071" || echo "9000 00  7071"                   # mode 8
    echo "9000 05 58 61620000"                                               # mode 5, echo
    echo "9000 06 2021 22232425"                                             # mode 5, read
    echo "9000 01 EEEE 6F6C64"                                               # mode 5, short answer
    echo "9000 06 2021 6F6C64"                                               # mode 9
    echo "6781 00 010203"                                                    # too long
}

# The commands as they left the executor (CLA INS P1 P2 P3 [data] [Le]).
sent=(
    "00 30 00 00 06 58 59 61 62 63 64"
    "00 30 00 00 02 68 69"
    "00 30 00 00 05 58 61 62 00 00"
    "00 30 00 00 03 58 59 5A"
    "00 30 00 00 02 70 71"
    "00 30 00 00 05 58 61 62 00 00 05"
    "00 CA 20 06 06"
    "00 CA 20 01 01"
)

# reached LOG PROTOCOL APDU: under T=1 the command fills one block's information field
# exactly (NAD, PCB, LEN, the command, the check byte); under T=0 the 5 header bytes go
# first, then the Lc data bytes, and no Le follows them.
reached() {
    local log=$1 protocol=$2
    read -ra bytes <<<"$3"
    if [ "$protocol" = 1 ]; then
        local length
        length=$(printf '%02X' "${#bytes[@]}")
        grep -Eq -- "-> 00 (00|40) $length ${bytes[*]} [0-9A-F]{2} \|" "$log"
        return
    fi
    grep -Fq -- "-> ${bytes[*]:0:5} |" "$log" || return 1
    local lc=$((16#${bytes[4]}))
    if [ "${#bytes[@]}" -gt 5 ]; then
        grep -Fq -- "-> ${bytes[*]:5:lc} |" "$log"
    fi
}

for protocol in 0 1; do
    log="$work/card$protocol.log"
    start_card "$log" --protocol "$protocol" || continue
    run_program "T=$protocol" "out$protocol.txt" link_modes
    expect_output "T=$protocol" "$(expected "$protocol")" "out$protocol.txt"
    stop_card
    for apdu in "${sent[@]}"; do
        reached "$log" "$protocol" "$apdu" || fail "T=$protocol: $apdu did not reach the card"
    done
    # The command too long for the card never left.
    if grep -q -- "-> .*01 02 03 7A 7A" "$log"; then
        fail "T=$protocol: the command too long was sent"
    fi
done
