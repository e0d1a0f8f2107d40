#!/usr/bin/env bash
# qvtool card on COM1 against each serial reader model qvcard simulates on a
# pseudo-terminal: the list names the model, the answer-to-reset is decoded, and a
# command goes through. Without modem lines detection finds a Kestrel; the other models
# are named by COM1Model.
#
# usage: qvtool_card_serial.sh BIN_DIR
set -u
test_name=qvtool_card_serial
bin_dir=$1
source "$(dirname "$0")/serial_common.bash"
export QVLINKTAG="e2e$$"
export PCSCLITE_CSOCK_NAME="$work/no-pcscd"

card() {
    (cd "$work" && timeout 30 "$bin_dir/qvtool" card "$@" >"$work/out" 2>&1 </dev/null)
    status=$?
}

while read -r model name; do
    model_line=()
    [ "$model" = Kestrel ] || model_line=("\"COM1Model\"=\"$model\"")
    settings "\"COM1\"=\"$com1\"" "${model_line[@]}" "\"COM2\"=\"$work/none\"" "\"COM3\"=\"$work/none\"" \
        "\"COM4\"=\"$work/none\""
    for protocol in 0 1; do
        start_device "$work/$model$protocol.log" --model "$model" --protocol "$protocol" || continue
        card list
        grep -q "^port 1 (COM1): \"$name\": card present, ATR 3B" "$work/out" ||
            fail "$model T=$protocol list: $(cat "$work/out")"
        card atr 1
        grep -qx "protocols: T=$protocol" "$work/out" || fail "$model T=$protocol atr: $(cat "$work/out")"
        card send COM1 "00 30 00 00 05 68 65 6C 6C 6F 05" --expect 9000
        [ "$status" -eq 0 ] && grep -q "^< 68 65 6C 6C 6F 90 00 " "$work/out" ||
            fail "$model T=$protocol send: exit status $status: $(cat "$work/out")"
        stop_device
    done
done <<'MODELS'
Kestrel Kestrel    KT-2 v1.04
GemCore GemCore-R1.21 Serial
Pellan Pellan intern 2.3
MODELS
