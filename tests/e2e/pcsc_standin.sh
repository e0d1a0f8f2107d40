#!/usr/bin/env bash
# The stand-in card as tools that nobody here wrote see it through pcscd and vpcd
# (`qvcard --pcsc`): pyscard, scriptor and opensc-tool send case 1 to 4 commands to a T=0
# card, instructions it does not know, a case 4 with its GET RESPONSE; a T=1 card
# answers no more than the Le; answers-to-reset given with --atr (dual-protocol and
# contactless, where pcscd chooses T=1) are served; the log does not repeat vpcd's polls.
#
# usage: pcsc_standin.sh BIN_DIR
set -u
test_name=pcsc_standin
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

start_daemon || exit 1

# expect_apdus LABEL "COMMAND=ANSWER"...: pyscard sends the commands on one connection.
expect_apdus() {
    local label=$1 commands=() wanted=()
    shift
    for pair in "$@"; do
        commands+=("${pair%%=*}")
        wanted+=("${pair#*=}")
    done
    timeout 30 "$python" "$here/pcsc_client.py" apdus "$reader0" "${commands[@]}" >"$work/got.txt" 2>&1 ||
        { fail "$label: $(cat "$work/got.txt")"; return; }
    diff <(printf '%s\n' "${wanted[@]}") "$work/got.txt" >"$work/diff" || fail "$label:
$(cat "$work/diff")"
}

sixteen=000102030405060708090A0B0C0D0E0F
first="00 01 02 03 04 05 06 07"
rest="08 09 0A 0B 0C 0D 0E 0F"

# T=0: case 1 as 4 bytes and as 5 with P3 = 00, instructions the card does not know
# (and the card still answers after them), case 4 and 2, GET RESPONSE after a case 3.
start_card 0 "$work/t0.log" || exit 1
expect_apdus "T=0" \
    "00300000=90 00" \
    "0030000000=90 00" \
    "00B0000008=6D 00" \
    "0084000008=6D 00" \
    "0084000000=6D 00" \
    "00300000031122330A=11 22 33 90 00" \
    "80CA050303=05 06 07 90 00" \
    "80CA050302=6C 03" \
    "0030000003112233=61 03" \
    "00C0000003=11 22 33 90 00" \
    "00300000=90 00"
sleep 1.5
# vpcd asks for the ATR twice a second; the log says it once until it changes.
awk '/vpcd ATR <-/ { if ($0 == last) repeated = 1; last = $0; next } { last = "" } END { exit repeated }' \
    "$work/t0.log" || fail "the log repeats vpcd's ATR polls"

# scriptor and opensc-tool, where installed, get what pyscard gets.
if command -v scriptor >/dev/null; then
    printf '00 30 00 00\n00 B0 00 00 08\n00 30 00 00 02 AB CD 02\n' |
        timeout 20 scriptor -r "$reader0" >"$work/scriptor.txt" 2>&1
    grep '^<' "$work/scriptor.txt" | sed 's/^< *//; s/ *: .*//' >"$work/scriptor.got"
    diff <(printf '%s\n' "90 00" "6D 00" "AB CD 90 00") "$work/scriptor.got" >"$work/diff" ||
        fail "scriptor: $(cat "$work/scriptor.txt")"
fi
if command -v opensc-tool >/dev/null; then
    timeout 20 opensc-tool -r "$reader0" -s "00 30 00 00" -s "00 84 00 00 08" -s "00 30 00 00 02 AB CD 02" \
        >"$work/opensc.txt" 2>&1
    grep -o 'SW1=0x[0-9A-Fa-f]*, SW2=0x[0-9A-Fa-f]*' "$work/opensc.txt" >"$work/opensc.got"
    diff <(printf '%s\n' "SW1=0x90, SW2=0x00" "SW1=0x6D, SW2=0x00" "SW1=0x90, SW2=0x00") "$work/opensc.got" \
        >"$work/diff" || fail "opensc-tool: $(cat "$work/opensc.txt")"
fi
stop_card "$card_pid"
reader_state "$reader0" empty

# T=1: an Le of 8 gets 8 bytes and 61 08, the rest with GET RESPONSE; Le 00 all 16.
start_card 0 "$work/t1.log" --protocol 1 || exit 1
expect_apdus "T=1" \
    "0030000010${sixteen}08=$first 61 08" \
    "00C0000008=$rest 90 00" \
    "0030000010${sixteen}00=$first $rest 90 00" \
    "00300000=90 00"
stop_card "$card_pid"
reader_state "$reader0" empty

# Answers-to-reset that offer T=0 and T=1 (pcscd connects under T=1), a contactless
# one, and a T=0 card that offers T=1: the card answers whatever protocol pcscd chose.
for atr in "" "3B D5 18 FF 80 91 FE 1F C3 80 73 C8 21 13 08" "3B 88 80 01 00 00 00 00 00 00 00 00 09"; do
    if [ -n "$atr" ]; then
        start_card 0 "$work/atr.log" --atr "$atr" || continue
    else
        start_card 0 "$work/atr.log" --offer-t1 || continue
    fi
    expect_apdus "ATR ${atr:-of --offer-t1}" \
        "00300000=90 00" \
        "00300000031122330A=11 22 33 90 00" \
        "0084000008=6D 00" \
        "80CA050303=05 06 07 90 00"
    # The protocol pcscd chose when the client allows both, and the same case 4 when the
    # client allows T=0 alone.
    chosen=$(timeout 20 "$python" - "$reader0" <<'PY' 2>&1
import sys
from smartcard import scard
_, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
for allowed in (scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1, scard.SCARD_PROTOCOL_T0):
    result, card, protocol = scard.SCardConnect(ctx, sys.argv[1], scard.SCARD_SHARE_EXCLUSIVE, allowed)
    pci = scard.SCARD_PCI_T0 if protocol == scard.SCARD_PROTOCOL_T0 else scard.SCARD_PCI_T1
    _, answer = scard.SCardTransmit(card, pci, [0x00, 0x30, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x02])
    print("T=%d" % (protocol == scard.SCARD_PROTOCOL_T1), bytes(answer).hex(" ").upper())
    scard.SCardDisconnect(card, scard.SCARD_RESET_CARD)
PY
    )
    [ "$chosen" = "$(printf 'T=1 AB CD 90 00\nT=0 AB CD 90 00')" ] || fail "ATR ${atr:-of --offer-t1}: $chosen"
    stop_card "$card_pid"
    reader_state "$reader0" empty
done
