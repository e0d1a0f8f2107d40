#!/usr/bin/env bash
# qvrun on COM1 against each serial reader model that qvcard simulates on a
# pseudo-terminal, under T=0 and T=1: the reader's name, the card's status, a reset with
# the historical bytes, and card commands in the string, fixed-data and no-data modes.
# Without modem lines detection finds a Kestrel; the other models are named by COM1Model.
#
# usage: serial_models.sh BIN_DIR
set -u
test_name=serial_models
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"

build_program link_card.qvs || exit 1
build_program link_pulled.qvs || exit 1

commands="9000
9000 Tessaline
9000 hello card
9000 hello card
ABC9000
9000
6D00"

# model, the name the reader reports
while read -r model name; do
    if [ "$model" = Kestrel ]; then
        settings "\"COM1\"=\"$com1\""
    else
        settings "\"COM1\"=\"$com1\"" "\"COM1Model\"=\"$model\""
    fi
    for protocol in 0 1; do
        start_device "$work/$model$protocol.log" --model "$model" --protocol "$protocol" || continue
        run_program "$model T=$protocol" "$model$protocol.txt" link_card
        expect_output "$model T=$protocol" "9000 $name
$commands" "$model$protocol.txt"
        stop_device

        # The card pulled out during a command: an event frame (Kestrel), status 0xFB
        # (GemCore), '#' '0' before the ACK (Pellan); then there is no card.
        start_device "$work/$model${protocol}p.log" --model "$model" --protocol "$protocol" --pull-after 0 || continue
        run_program "$model T=$protocol pulled" "$model${protocol}p.txt" link_pulled
        expect_output "$model T=$protocol pulled" "$(printf '9000\n6793\n6792')" "$model${protocol}p.txt"
        stop_device
    done
done <<'MODELS'
Kestrel Kestrel    KT-2 v1.04
GemCore GemCore-R1.21 Serial
Pellan Pellan intern 2.3
MODELS

grep -q "^Kestrel -> 01 03 02 00 02$" "$work/Kestrel0.log" || fail "Kestrel: no switch to 28,800 bit/s"

# A T=0 card that offers T=1 and a faster speed: Pellan moves it to T=1 at 19,200 bit/s
# by PTS (DI 2) and tells the controller the new speed (00 48 01 D0 D0).
settings "\"COM1\"=\"$com1\"" "\"COM1Model\"=\"Pellan\""
start_device "$work/pts.log" --model Pellan --ta1 13 --offer-t1 &&
    run_program "Pellan PTS" pts.txt link_card &&
    expect_output "Pellan PTS" "9000 Pellan intern 2.3
$commands" pts.txt
stop_device
grep -q "^Pellan -> H D0$" "$work/pts.log" || fail "Pellan PTS: the controller was not set to 19,200 bit/s"
