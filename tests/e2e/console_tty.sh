#!/usr/bin/env bash
# The console on a real terminal, inside tmux: colours and cursor on the screen, function,
# Ctrl and Alt keys as the program receives them, the line editor, and the terminal handed
# back as it was found, after a normal end, after Ctrl+C, while stopped (kill -TSTP, then
# fg) and after SIGUSR1.
#
# usage: console_tty.sh BIN_DIR
set -u
bin_dir=$1
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP console_tty: tmux is not installed"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qvtty.XXXXXX") || exit 2
socket=qvtty$$
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL console_tty: $*"
    failures=$((failures + 1))
}

"$bin_dir/qvtool" asm "$here/console_tty.qvs" -o "$work/tty.qvi" || { echo "FAIL console_tty: assembly"; exit 1; }
"$bin_dir/qvtool" bind "$work/tty.qvi" -o "$work/tty" --runner "$bin_dir/qvrun-bare" || { echo "FAIL console_tty: binding"; exit 1; }

tmux() { command tmux -L "$socket" -f /dev/null "$@"; }
screen() { tmux capture-pane -p -t qv; }
# Waits up to 10 s for a text on the screen.
wait_for() {
    for _ in $(seq 100); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "'$1' did not appear; the screen was:"
    screen
    return 1
}

tmux new-session -d -s qv -x 100 -y 30 "env PS1='$ ' bash --norc --noprofile" || exit 1
# Short command lines: the image is 80 columns wide, what the shell wrote beyond stays.
tmux send-keys -t qv "cd '$work' && clear" Enter
tmux send-keys -t qv "stty -g > before; ./tty; s=\$?; stty -g > after; echo \"exit=\$s\"" Enter
wait_for "Keys:" || exit 1

tmux send-keys -t qv F1
tmux send-keys -t qv C-a
tmux send-keys -t qv M-Home
# F1 = 0x0170, Ctrl+A = 0x0401, Alt+Home = 0x0B24: readKey gives the low byte, then the
# high byte, shown as their code-page glyphs.
wait_for "Keys: [p☺] [☺♦] [\$♂]"
tmux send-keys -t qv -l "abc"
tmux send-keys -t qv BSpace
tmux send-keys -t qv -l "d"
tmux send-keys -t qv Enter
wait_for "Got [abd]"
screen | grep -qx "Line: abd" || fail "the edited line does not show as 'abd'"

screen | sed -n 2p | grep -qx "    COLOUR" || fail "COLOUR is not at column 5 of row 2"
coloured=$(tmux capture-pane -p -e -t qv | sed -n 2p | cat -v)
if ! grep -qE '\^\[\[(93;44|44;93)mCOLOUR|\^\[\[(93|44)m\^\[\[(93|44)mCOLOUR' <<< "$coloured"; then
    fail "COLOUR is not bright yellow on blue: $coloured"
fi
for _ in $(seq 50); do
    cursor=$(tmux display -p -t qv '#{cursor_x},#{cursor_y}')
    [ "$cursor" = "9,11" ] && break
    sleep 0.1
done
[ "$cursor" = "9,11" ] || fail "the cursor is at $cursor, not at column 10 of row 12"

tmux send-keys -t qv q
wait_for "exit=0"
cmp -s "$work/before" "$work/after" || fail "the terminal modes differ after the program ended"
[ "$(tmux display -p -t qv '#{cursor_flag},#{wrap_flag}')" = "1,1" ] || fail "cursor or line wrap not restored"

# The shell drops the rest of a command line whose program died of Ctrl+C, so the exit
# code is asked for once the shell is back. The first run's screen is cleared and seen
# gone first, or its "Keys:" would pass for the second run's.
tmux send-keys -t qv "clear" Enter
for _ in $(seq 100); do
    screen | grep -qF "Keys:" || break
    sleep 0.1
done
screen | grep -qF "Keys:" && fail "the screen was not cleared"
tmux send-keys -t qv "./tty" Enter
wait_for "Keys:"
tmux send-keys -t qv C-c
for _ in $(seq 100); do
    [ "$(tmux display -p -t qv '#{pane_current_command}')" = bash ] && break
    sleep 0.1
done
tmux send-keys -t qv "s=\$?; stty -g > after; echo \"exit=\$s\"" Enter
wait_for "exit=130"
cmp -s "$work/before" "$work/after" || fail "the terminal modes differ after Ctrl+C"
[ "$(tmux display -p -t qv '#{cursor_flag},#{wrap_flag}')" = "1,1" ] || fail "cursor or line wrap not restored after Ctrl+C"
tmux send-keys -t qv -l "echo typed"
tmux send-keys -t qv Enter
wait_for "typed"

# Starts the program so that its process id is in the file pid (sh execs it). Returns once
# the pid is there: the screen was cleared before it, so that what a wait finds on the
# screen next is the new program's, not what the last one left (keys typed while the
# shell still held the terminal would be lost to the program).
start_with_pid() {
    rm -f "$work/pid"
    tmux send-keys -t qv "clear; sh -c 'echo \$\$ > pid; exec ./tty'" Enter
    for _ in $(seq 100); do [ -s "$work/pid" ] && return 0; sleep 0.1; done
    fail "the program did not start"
    return 1
}
program_pid() { cat "$work/pid"; }
wait_for_shell() {
    for _ in $(seq 100); do
        [ "$(tmux display -p -t qv '#{pane_current_command}')" = bash ] && return 0
        sleep 0.1
    done
    fail "the shell did not get the terminal back"
    return 1
}

# Job control: stopped while it waits for a line, the program hands the terminal back as it
# found it; after fg it has raw mode again, paints its whole screen anew, and Enter ends
# the line.
start_with_pid
wait_for "Keys:"
tmux send-keys -t qv F1
tmux send-keys -t qv C-a
tmux send-keys -t qv M-Home
wait_for "Line:"
kill -TSTP "$(program_pid)"
wait_for_shell
tmux send-keys -t qv "stty -g > stopped; clear" Enter
for _ in $(seq 50); do [ -s "$work/stopped" ] && break; sleep 0.1; done
cmp -s "$work/before" "$work/stopped" || fail "the terminal modes differ while the program is stopped"
[ "$(tmux display -p -t qv '#{wrap_flag}')" = 1 ] || fail "line wrap not restored while the program is stopped"
tmux send-keys -t qv "fg" Enter
wait_for "COLOUR"
tmux send-keys -t qv -l "xyz"
tmux send-keys -t qv Enter
wait_for "Got [xyz]"
tmux send-keys -t qv q
wait_for_shell
tmux send-keys -t qv "s=\$?; stty -g > after; echo \"exit=\$s\"" Enter
wait_for "exit=0"
cmp -s "$work/before" "$work/after" || fail "the terminal modes differ after a stop and fg"

# A signal that ends the process without a word (SIGUSR1 here) still gives the terminal back.
start_with_pid
wait_for "Keys:"
kill -USR1 "$(program_pid)"
wait_for_shell
tmux send-keys -t qv "s=\$?; stty -g > after; echo \"exit=\$s\"" Enter
wait_for "exit=138"
cmp -s "$work/before" "$work/after" || fail "the terminal modes differ after SIGUSR1"
[ "$(tmux display -p -t qv '#{cursor_flag},#{wrap_flag}')" = "1,1" ] || fail "cursor or line wrap not restored after SIGUSR1"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "PASS console_tty"
