#!/usr/bin/env bash
# Tools nobody here wrote against the stand-in card: a qvcard card in a reader of a
# private pcscd, under T=0 and under T=1, gets a table of commands from a terminal
# program through the executor (port 100), from pyscard, from pcsc-tools' scriptor and
# from opensc-tool -s; every tool's answers, in the form the program sees them, must be
# the program's. That form (conf_peers.py): under T=0 the answer goes through the T=0
# case analysis as the executor's engine makes it (opensc-tool makes its own: a 6C xx it
# answers itself, under T=1 too, so those lines are left out for it), then the status
# normalisation: 90 00 or 61 xx becomes 90 00 when the data length equals Le (Le 00
# asks for 256; no data to it stays 90 00), else 61 <data length>; the data length
# shows as one byte. Whatever the tools agree on, the card must answer no more data than
# a command's Le asks for, and none to a command without Le.
#
# usage: conf_tools.sh BIN_DIR
set -u
test_name=conf_tools
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"
command -v scriptor >/dev/null || skip "pcsc-tools is not installed (scripts/install-deps installs it)"
command -v opensc-tool >/dev/null || skip "opensc is not installed (scripts/install-deps installs it)"

# The stand-in card: INS 30 echoes its data (P1 01: takes it and answers 90 00 alone),
# INS CA answers P2 bytes counting up from P1 (6C xx under T=0 for another Le); it knows
# no other instruction.
cat >"$work/commands.txt" <<'TABLE'
echo, case 4|00 30 00 00 05 68 65 6C 6C 6F 05|same
echo, case 4, Le 00|00 30 00 00 05 68 65 6C 6C 6F 00|same
echo, case 3|00 30 00 00 05 68 65 6C 6C 6F|same
echo, case 1|00 30 01 00|same
quiet echo, case 4|00 30 01 00 03 01 02 03 03|same
read 8, Le 8|00 CA 41 08 08|same
read 8, Le 16|00 CA 41 08 10|same
read 16, Le 8|00 CA 41 10 08|same
read 255, Le 00|00 CA 00 FF 00|same
unknown instruction, case 1|00 44 00 00|same
READ BINARY (unknown), Le 00|00 B0 00 00 00|same
GET CHALLENGE (unknown), Le 8|00 84 00 00 08|same
echo after them, case 4|00 30 00 00 02 4F 4B 02|same
TABLE
# make_program NAME: the program of the table $work/NAME.txt, bound to $work/NAME.
make_program() {
    "$python" "$here/conf_peers.py" program "$work/$1.txt" "$work/$1.qvs" &&
        cat "$here/link_hex.qvs" >>"$work/$1.qvs" &&
        "$bin_dir/qvtool" asm "$work/$1.qvs" -o "$work/$1.qvi" &&
        "$bin_dir/qvtool" bind "$work/$1.qvi" -o "$work/$1" --runner "$bin_dir/qvrun-bare" ||
        { fail "the program of $1.txt"; return 1; }
}

# against_tools LABEL PROTOCOL NAME: the program NAME and each tool send the table
# NAME.txt to the card in the first reader; their answers must agree.
against_tools() {
    local label=$1 protocol=$2 name=$3 tool where out
    run_program "$label executor" "$name-$protocol.txt" "$name"
    head -1 "$work/$name-$protocol.txt" | grep -q "^reset 9000 *$" ||
        fail "$label: the reset gave $(head -1 "$work/$name-$protocol.txt")"
    # Under T=1 the program sees the card's answer as it is.
    if [ "$protocol" = 1 ]; then
        if "$python" "$here/conf_peers.py" lengths "$work/$name.txt" "$work/$name-$protocol.txt" "${known_t1[@]}" \
            >"$work/diff"; then
            grep "^KNOWN DIFFERENCE" "$work/diff"
        else
            fail "$label: the card answered more than it was asked for:
$(cat "$work/diff")"
        fi
    fi
    local options
    for tool in pyscard scriptor opensc; do
        # opensc-tool answers a 6C xx itself under T=1 too, where the program gets it.
        options=()
        [ $tool = opensc ] && [ "$protocol" = 1 ] && options=(--reissues-6c)
        where=$reader0
        [ $tool = opensc ] && where=0
        out="$work/$name-$protocol-$tool.txt"
        timeout 60 "$python" "$here/conf_peers.py" $tool "$where" "$work/$name.txt" >"$out" 2>&1 ||
            { fail "$label $tool: $(cat "$out")"; continue; }
        if [ $tool != opensc ]; then
            grep -qx "protocol T=$protocol" "$out" || fail "$label: $tool was connected under $(head -1 "$out")"
        fi
        "$python" "$here/conf_peers.py" compare "$work/$name.txt" "$work/$name-$protocol.txt" "$out" "${options[@]}" \
            >"$work/diff" ||
            fail "$label: the executor and $tool got other answers (command: executor, $tool):
$(cat "$work/diff")"
    done
}

# Kept on purpose: under T=1 the stand-in card's echo answers a command without Le with
# its data, where ISO/IEC 7816-4 gives no data without Le; the executor's status
# normalisation is made for such cards (the data and 61 xx), and its tests rely on it. It
# is printed as KNOWN DIFFERENCE on every run instead of failing it.
known_t1=("echo, case 3")

make_program commands || exit 1
start_daemon || exit 1
export QVPORT=100

for protocol in 0 1; do
    start_card 0 "$work/card$protocol.log" --protocol "$protocol" || continue
    against_tools "T=$protocol" "$protocol" commands
    stop_card "$card_pid"
    reader_state "$reader0" empty
done
[ -n "${QV_KEEP:-}" ] && cp -r "$work" "$QV_KEEP"
[ $failures -eq 0 ] && echo "PASS $test_name"
