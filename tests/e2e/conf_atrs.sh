#!/usr/bin/env bash
# Answers-to-reset of real cards (the concrete ATRs of pcsc-tools' list) served by
# qvcard --pcsc --atr through a private pcscd, and by qvcard --atr on the virtual reader:
# where pyscard can connect and exchange a command, the built-in reader test must reset
# the card, exchange its echo and decode the ATR as ATR_analysis does (convention,
# protocols, TA1's Fi and Di, TC1, IFSC; a check byte ATR_analysis calls wrong must not
# pass). On the virtual reader the ATRs whose T=1 announces CRC are left out: the
# executor's own engine there does LRC only.
#
# A fixed sample by default; QV_ATR_ALL=1 runs the whole list (docs/testing.md).
# QV_ATR_COUNT, QV_ATR_SEED and QV_ATR_SHARDS change the sample and the parallel shards.
#
# usage: conf_atrs.sh BIN_DIR
set -u
test_name=conf_atrs
bin_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
list=/usr/share/pcsc/smartcard_list.txt
skip() {
    echo "SKIP $test_name: $*"
    exit 77
}
[ -r "$list" ] && command -v ATR_analysis >/dev/null || skip "pcsc-tools is not installed (scripts/install-deps installs it)"
"$python" -c "import smartcard" 2>/dev/null || skip "python3-pyscard is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvatrs.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
count=${QV_ATR_COUNT:-200}
[ -n "${QV_ATR_ALL:-}" ] && count=0
shards=${QV_ATR_SHARDS:-10}
"$python" "$here/conf_atrs.py" list "$list" "${QV_ATR_SEED:-27}" "$count" >"$work/atrs.txt" || exit 2
split -n "r/$shards" -d "$work/atrs.txt" "$work/part."

pids=()
for part in "$work"/part.*; do
    bash "$here/conf_atr_shard.bash" "$bin_dir" "$part" "$part.jsonl" >"$part.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid"
    code=$?
    [ $code -eq 77 ] && { cat "$work"/part.*.log | grep -m1 SKIP | sed "s/^SKIP [^:]*:/SKIP $test_name:/"; exit 77; }
    [ $code -eq 0 ] || status=1
done
for part in "$work"/part.??; do
    [ -s "$part.jsonl" ] || { echo "FAIL $test_name: shard $(basename "$part") gave nothing: $(cat "$part.log")"; status=1; }
    grep -h '^FAIL' "$part.log"
done
"$python" "$here/conf_atrs.py" report "$work"/part.??.jsonl || status=1
if [ $status -eq 0 ]; then echo "PASS $test_name"; else echo "FAIL $test_name"; fi
exit $status
