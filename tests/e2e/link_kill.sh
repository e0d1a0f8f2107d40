#!/usr/bin/env bash
# Either side of the debugger link killed outright at a random moment, 50 times: qvrun
# while it exchanges commands with qvcard, or qvcard while qvrun waits for it (a new
# qvcard then starts at once). Nothing may hang: a qvcard whose executor was killed goes
# on serving, a qvrun whose qvcard was killed sees the card pulled (6793) and then no
# card (6792) or a card not reset (6796, the new qvcard's) and ends normally, and after
# every kill the next program runs against the qvcard that lived or the new one.
#
# usage: link_kill.sh BIN_DIR
set -u
test_name=link_kill
bin_dir=$1
source "$(dirname "$0")/link_common.bash"

build_program link_kill.qvs || exit 1
build_program link_pulled.qvs || exit 1

# ends_within SECONDS PID: waits for the process (a child of this shell) to end, its exit
# code then in ended_status; a process still there after the limit is a hang: it is
# killed and the call fails.
ends_within() {
    if wait_until "$1" eval '! kill -0 '"$2"' 2>/dev/null'; then
        wait "$2" 2>/dev/null
        ended_status=$?
        return 0
    fi
    kill -KILL "$2" 2>/dev/null
    wait "$2" 2>/dev/null
    return 1
}

rounds=50
card_alive=0
for ((round = 1; round <= rounds; round++)); do
    if [ $card_alive -eq 0 ]; then
        start_card "$work/card$round.log" || break
        card_alive=1
    fi
    (cd "$work" && QVPORT=201 exec ./link_kill >"out$round.txt" 2>&1 </dev/null) &
    program=$!
    # Kills land anywhere from the executor's start to the middle of its 400 commands.
    sleep "0.0$(printf '%02d' $((RANDOM % 60)))"
    if ((RANDOM % 2)); then
        kill -KILL "$program" 2>/dev/null
        wait "$program" 2>/dev/null
        kill -0 "$card_pid" 2>/dev/null || fail "round $round: qvcard ended when its executor was killed"
    else
        kill -KILL "$card_pid"
        wait "$card_pid" 2>/dev/null
        card_alive=0
        # A new qvcard at once, while the program may still hold the link.
        start_card "$work/card$round.log" || break
        card_alive=1
        if ! ends_within 10 "$program"; then
            fail "round $round: qvrun hung after qvcard was killed"
        else
            status=$ended_status
            # 9000 before the kill, the card pulled at most once, then no card, or (with
            # the new qvcard there) a card that was never reset.
            words=$(tr -s ' \n' '  ' <"$work/out$round.txt")
            if [ $status -ne 0 ]; then
                fail "round $round: exit code $status after qvcard was killed: $words"
            elif ! grep -Eqx ' *(9000 )*((6793 )?(6792 )*(6796 )*)?' <<<"$words"; then
                fail "round $round: status words after qvcard was killed: $words"
            fi
        fi
    fi
    # The next program, against the qvcard that lived or the new one.
    (cd "$work" && QVPORT=201 timeout 20 ./link_pulled >"next$round.txt" 2>&1 </dev/null)
    status=$?
    if [ $status -ne 0 ] || [ "$(tr -d ' \n' <"$work/next$round.txt")" != 900090009000 ]; then
        fail "round $round: the next program (exit code $status): $(cat "$work/next$round.txt")"
    fi
done

if [ $card_alive -eq 1 ]; then
    kill -TERM "$card_pid"
    ends_within 10 "$card_pid" || fail "qvcard did not end on SIGTERM"
fi
