# One shard of conf_atrs.sh (run, not sourced): a private pcscd of its own, so that the
# reader test's scan and its fall-back to another reader with a card see only this
# shard's card, and conf_atrs.py serving the ATRs of the shard one after the other.
#
# usage: bash conf_atr_shard.bash BIN_DIR ATR_FILE OUT_FILE
set -u
test_name="conf_atrs shard $(basename "$2")"
bin_dir=$(cd "$1" && pwd)
source "$(dirname "$0")/pcsc_common.bash"
export QVLINKTAG="e2e$$"
# The scan of the reader test must not wait on the machine's serial ports.
cat >"$QVREGISTRY" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Quorvantine\TessalinePro\Ports]
"COM1"="/nonexistent/ttyS0"
"COM2"="/nonexistent/ttyS1"
"COM3"="/nonexistent/ttyS2"
"COM4"="/nonexistent/ttyS3"
REG
start_daemon || exit 1
export QV_VPCD="127.0.0.1:$vpcd_port"
mkdir -p "$work/shard"
"$python" "$here/conf_atrs.py" shard "$bin_dir" "$reader0" "$2" "$work/shard/out.jsonl" \
    >"$work/shard.log" 2>&1 || fail "$(tail -5 "$work/shard.log")"
cp "$work/shard/out.jsonl" "$3"
