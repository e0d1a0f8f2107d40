#!/usr/bin/env bash
# vicc, Debian's virtual smart card (vsmartcard-vpicc), in a reader of a private pcscd:
# a table of commands sent by a terminal program through the executor (port 100) and by
# pyscard gets the same answers, under T=1 (vicc's own answer-to-reset) and under T=0
# (the same card behind a T=0 ATR). pyscard's answers are put in the form the program
# sees (conf_peers.py: T=0 procedure statuses followed, the status normalised: 90 00 or
# 61 xx becomes 90 00 when the data length equals Le (Le 00 asks for 256; no data to it
# stays 90 00), else 61 <data length>). vicc's challenges and authentication are random: their lengths and
# status words are compared, the other answers byte for byte.
#
# vicc's ISO 7816 card fails on a SELECT that returns an FCI, so every SELECT has P2 0C.
#
# usage: conf_vicc.sh BIN_DIR
set -u
test_name=conf_vicc
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"
[ -x /usr/bin/vicc ] || skip "vsmartcard-vpicc is not installed (scripts/install-deps installs it)"
"$python" -c "import Cryptodome" 2>/dev/null || "$python" -c "import Crypto" 2>/dev/null ||
    skip "python3-pycryptodome is not installed (scripts/install-deps installs it)"

cat >"$work/commands.txt" <<'TABLE'
SELECT MF, P2 0C, case 3|00 A4 00 0C 02 3F 00|same
SELECT MF, P2 0C, case 4|00 A4 00 0C 02 3F 00 00|same
GET CHALLENGE, Le 08|00 84 00 00 08|random
GET CHALLENGE, Le 00|00 84 00 00 00|random
READ BINARY, no file selected|00 B0 00 00 10|same
VERIFY, case 1|00 20 00 81|same
unknown instruction|00 12 00 00|same
INTERNAL AUTHENTICATE, case 4|00 88 00 00 08 11 22 33 44 55 66 77 88 00|random
GET DATA|00 CA 01 01 00|same
TABLE
"$python" "$here/conf_peers.py" program "$work/commands.txt" "$work/commands.qvs" &&
    cat "$here/link_hex.qvs" >>"$work/commands.qvs" &&
    "$bin_dir/qvtool" asm "$work/commands.qvs" -o "$work/commands.qvi" &&
    "$bin_dir/qvtool" bind "$work/commands.qvi" -o "$work/commands" --runner "$bin_dir/qvrun-bare" ||
    { fail "the command program"; exit 1; }
start_daemon || exit 1
export QVPORT=100

# vicc's own ATR names T=1; the T=0 one keeps its TA1 and historical bytes.
for protocol in 1 0; do
    if [ $protocol = 1 ]; then atr=(); else atr=("3B 15 13 80 73 FF 01 00"); fi
    "$python" "$here/conf_vicc.py" "127.0.0.1:$vpcd_port" "${atr[@]}" >"$work/vicc$protocol.log" 2>&1 &
    card_pid=$!
    card_pids+=("$card_pid")
    reader_state "$reader0" present || { fail "T=$protocol: $(cat "$work/vicc$protocol.log")"; continue; }
    run_program "T=$protocol executor" "executor$protocol.txt" commands
    head -1 "$work/executor$protocol.txt" | grep -q "^reset 9000 *$" ||
        fail "T=$protocol: the reset gave $(head -1 "$work/executor$protocol.txt")"
    timeout 30 "$python" "$here/conf_peers.py" pyscard "$reader0" "$work/commands.txt" >"$work/pyscard$protocol.txt" 2>&1 ||
        fail "T=$protocol pyscard: $(cat "$work/pyscard$protocol.txt")"
    grep -qx "protocol T=$protocol" "$work/pyscard$protocol.txt" ||
        fail "T=$protocol: pyscard was connected under $(head -1 "$work/pyscard$protocol.txt")"
    "$python" "$here/conf_peers.py" compare "$work/commands.txt" "$work/executor$protocol.txt" \
        "$work/pyscard$protocol.txt" >"$work/diff" ||
        fail "T=$protocol: the executor and pyscard got other answers (command: executor, pyscard):
$(cat "$work/diff")"
    kill -TERM "$card_pid" 2>/dev/null
    wait "$card_pid" 2>/dev/null
    reader_state "$reader0" empty
done
[ -n "${QV_KEEP:-}" ] && cp -r "$work" "$QV_KEEP"
[ $failures -eq 0 ] && echo "PASS $test_name"
