#!/usr/bin/env bash
# T=0 and T=1 cards through pcscd: a qvcard card in a vpcd reader on port 100 answers the
# card calls and commands, an encrypted session (its trace log line for line), card
# files; and pyscard, an independent client, sent the commands of the executor's trace
# gets byte for byte the answers the executor got.
#
# usage: pcsc_cards.sh BIN_DIR
set -u
test_name=pcsc_cards
bin_dir=$1
source "$(dirname "$0")/pcsc_common.bash"

for program in pcsc_port link_session link_files; do
    build_program "$program.qvs" || exit 1
done
start_daemon || exit 1
cat >"$work/keys.def" <<'KEYS'
DECLARE KEY 2 (16) = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
KEYS
export QVPORT=100

historical=(Tessaline "T=1 card")
for protocol in 0 1; do
    rm -rf "$work/card"
    start_card 0 "$work/card$protocol.log" --protocol "$protocol" --historical "${historical[$protocol]}" \
        --keys "$work/keys.def" --files "$work/card" || continue

    run_program "T=$protocol port" "port$protocol.txt" pcsc_port
    expect_output "T=$protocol port" "count 2 0
name 9000 $reader0
status 9000
reset 9000 ${historical[$protocol]}
echo 9000 hello card
echo 9000 hello card
status 9000" "port$protocol.txt"

    # The commands of the executor's trace, replayed by pyscard on a fresh connection.
    trace="$work/port.trace"
    grep '^-> ' "$trace" | cut -c4- | tr -d ' ' >"$work/sent.txt"
    grep '^<- ' "$trace" | cut -c4- >"$work/received.txt"
    # shellcheck disable=SC2046
    timeout 30 "$python" "$here/pcsc_client.py" apdus "$reader0" $(cat "$work/sent.txt") >"$work/pyscard.txt" 2>&1 ||
        fail "T=$protocol pyscard: $(cat "$work/pyscard.txt")"
    diff "$work/received.txt" "$work/pyscard.txt" >"$work/diff" || fail "T=$protocol: pyscard got other answers:
$(cat "$work/diff")"
    if [ "$protocol" = 0 ]; then
        # One transmission per T=0 transfer: the echo's data, then GET RESPONSE.
        grep -qx -- "-> 00 C0 00 00 0A" "$trace" || fail "T=0: no GET RESPONSE in the trace"
    else
        # T=1: the whole APDU goes to the service, one line each way per command.
        [ "$(grep -c '^-> ' "$trace")" = 2 ] && [ "$(grep -c '^<- ' "$trace")" = 2 ] ||
            fail "T=1: the trace has other than one line each way per command: $(cat "$trace")"
    fi

    run_program "T=$protocol session" "session$protocol.txt" link_session
    expect_output "T=$protocol session" "$(printf '9000\n9000 22\n6106 secret\n9000 0\n9000 plain')" \
        "session$protocol.txt"
    diff "$here/pcsc_session.trace$protocol" "$work/trace.txt" >"$work/diff" || fail "T=$protocol trace:
$(cat "$work/diff")"

    run_program "T=$protocol files" "files$protocol.txt" link_files
    [ "$(head -1 "$work/files$protocol.txt")" = "on the card" ] ||
        fail "T=$protocol files: $(cat "$work/files$protocol.txt")"
    grep -qs "^on the card" "$work/card/note.txt" || fail "T=$protocol: the card file is not in the card folder"

    stop_card "$card_pid"
    reader_state "$reader0" empty
done
