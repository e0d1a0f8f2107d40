#!/usr/bin/env bash
# Cards as real ones answer a reset, through pcscd: a card that offers T=0 and T=1 and a
# contactless card (pcscd runs both under T=1), a T=1 card with CRC, each reset, echoed
# and read on port 100; a reset that fails leaves the reader free for port 101; Le 00
# under T=0 fetches 256 bytes; executors racing for the one reader find it busy.
#
# usage: pcsc_real_cards.sh BIN_DIR
set -u
test_name=pcsc_real_cards
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

build_program pcsc_real_cards.qvs || exit 1
start_daemon || exit 1

# run_card LABEL EXPECTED QVCARD-ARGS...: the program against a card made by the arguments.
run_card() {
    local label=$1 expected=$2
    shift 2
    start_card 0 "$work/card.log" "$@" || return 1
    run_program "$label" real.txt pcsc_real_cards
    expect_output "$label" "$expected" real.txt
    stop_card "$card_pid"
    reader_state "$reader0" empty
}

# Port 101 finds the reader held by port 100 after a good reset. The stand-in card answers
# 255 bytes to the read; 61 FF since Le 00 expects 256. The answer-to-reset decides the
# card's protocols (qvcard refuses a --protocol that says otherwise); a T=0 card that offers
# T=1 too answers the read at once, as pcscd runs it under T=1.
good="reset 64 9000
echo 9000 hello card
read 61FF FF
reset 65 67A0"
run_card "T=0 and T=1 offered" "$good" --atr "3B D5 18 FF 80 91 FE 1F C3 80 73 C8 21 13 08"
run_card "contactless" "$good" --atr "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68"
run_card "T=1 with CRC" "$good" --protocol 1 --atr "3B 81 81 71 20 45 01 41 54"

# An answer-to-reset that pcscd takes and the executor refuses (error detection code 2):
# the failed reset gives the exclusive connection back.
run_card "refused answer-to-reset" "reset 64 67A3
echo 6796 hello card
read 6796 0
reset 65 67A3" --protocol 1 --atr "3B 81 81 71 20 45 02 41 57"

# Le 00 under T=0: the service is asked for 256 bytes and SW1 SW2 (this card answers every
# command with 258 bytes 90; the echo's data transfer cannot take them).
run_card "Le 00 under T=0" "reset 64 9000
echo 67A1 hello card
read 9090 0
reset 65 67A0" --answer-size 258
grep -q "^<- $(printf '90 %.0s' {1..257})90$" "$work/real.trace" ||
    fail "Le 00 under T=0: no 258-byte answer in the trace: $(grep -c '^<-' "$work/real.trace") answers"

# Executors racing for the reader: each gets it or finds it busy, never a general failure.
start_card 0 "$work/card.log" --protocol 1 || exit 1
pids=()
for i in $(seq 1 12); do
    (cd "$work" && timeout 60 ./pcsc_real_cards once >"race$i.txt" 2>&1 </dev/null) &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "race: exit code $?"; done
cat "$work"/race*.txt | sort | uniq -c >"$work/racing.log"
grep -qv -x -e "reset 64 9000" -e "reset 64 67A0" "$work"/race*.txt &&
    fail "race: other statuses than 9000 and 67A0: $(cat "$work/racing.log")"
grep -qx "reset 64 9000" "$work"/race*.txt || fail "race: none got the reader: $(cat "$work/racing.log")"
