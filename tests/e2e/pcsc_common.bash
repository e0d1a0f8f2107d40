# Shared by the PC/SC end-to-end tests (sourced): a private pcscd per test, with one vpcd
# entry (two readers, "Test Reader 00 00" on port P and "Test Reader 00 01" on P + 1),
# qvcard cards in those readers, programs assembled and run, and clean-up.
#
# pcscd always listens on /run/pcscd/pcscd.comm, so the test's daemon runs in a private
# mount name space with its own folder bound over /run/pcscd (a tmpfs over /run first
# when the machine has no /run/pcscd): the machine's own daemon, if any, is not touched.
# The clients (qvrun, pyscard) find it through PCSCLITE_CSOCK_NAME.
#
# The sourcing script sets test_name and bin_dir first. Exit code 77: skipped.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
python=/usr/bin/python3
skip() {
    echo "SKIP $test_name: $*"
    exit 77
}
pcscd_binary=$(command -v pcscd || ls /usr/sbin/pcscd 2>/dev/null)
vpcd_driver=$(ls /usr/lib/pcsc/drivers/serial/libifdvpcd.so /usr/lib/*/pcsc/drivers/serial/libifdvpcd.so 2>/dev/null | head -1)
[ -n "$pcscd_binary" ] || skip "pcscd is not installed (scripts/install-deps installs it)"
[ -n "$vpcd_driver" ] || skip "vsmartcard-vpcd is not installed (scripts/install-deps installs it)"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here (a private pcscd needs its own mount name space; run as root)"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvpcsc.XXXXXX") || exit 2
unset QVPORT
export QVREGISTRY="$work/registry.reg"
export PCSCLITE_CSOCK_NAME="$work/run/pcscd.comm"
reader0="Test Reader 00 00"
reader1="Test Reader 00 01"
card_pids=()
daemon_pid=
failures=0

pcsc_cleanup() {
    for pid in "${card_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    stop_daemon
    rm -rf "$work"
}
trap 'pcsc_cleanup; exit $((failures > 0))' EXIT

fail() {
    echo "FAIL $test_name: $*"
    failures=$((failures + 1))
}

# wait_until SECONDS COMMAND...: runs the command every 20 ms until it succeeds.
wait_until() {
    local limit=$(($1 * 50))
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.02
    done
    return 1
}

listening() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
# port_used PORT: a socket of this machine has PORT as its own port, in any state.
port_used() {
    awk -v port=":$(printf '%04X' "$1")" 'substr($2, length($2) - 4) == port { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A free pair of ports for vpcd. Every daemon gets a pair of its own: a port a killed
# daemon's connections leave waiting out their close cannot always be listened on again.
# The first pair comes from the process id, so that tests running side by side start apart.
pick_ports() {
    local base=${vpcd_port:-$((20000 + ($$ * 2) % 40000 - 2))}
    for ((n = 0; n < 200; n++)); do
        base=$(((base - 20000 + 2) % 40000 + 20000))
        if ! port_used "$base" && ! port_used $((base + 1)); then
            vpcd_port=$base
            return 0
        fi
    done
    skip "no free port pair for vpcd"
}

# start_daemon: a private pcscd with the test's vpcd entry (its readers named after
# $friendly_name, "Test Reader" when unset) on a fresh pair of ports; waits for its
# socket and for vpcd's two ports.
start_daemon() {
    pick_ports
    mkdir -p "$work/run" "$work/conf"
    rm -f "$work/run/pcscd.comm"
    cat >"$work/conf/vpcd" <<CONF
FRIENDLYNAME "${friendly_name:-Test Reader}"
DEVICENAME   /dev/null:$vpcd_port
LIBPATH      $vpcd_driver
CHANNELID    $vpcd_port
CONF
    : >"$work/pcscd.log"
    # shellcheck disable=SC2016
    unshare -m sh -c 'if [ -d /run/pcscd ]; then mount --bind "$0" /run/pcscd;
        else mount -t tmpfs -o mode=755 qvpcsc /run && mkdir /run/pcscd && mount --bind "$0" /run/pcscd; fi &&
        exec "$2" -f -c "$1"' "$work/run" "$work/conf" "$pcscd_binary" >"$work/pcscd.log" 2>&1 &
    daemon_pid=$!
    wait_until 10 test -S "$PCSCLITE_CSOCK_NAME" || { fail "pcscd did not start: $(cat "$work/pcscd.log")"; return 1; }
    # qvcard tries its first connection once, so both readers' ports must be open.
    wait_until 10 listening "$vpcd_port" || { fail "vpcd does not listen on $vpcd_port"; return 1; }
    wait_until 10 listening "$((vpcd_port + 1))" || { fail "vpcd does not listen on $((vpcd_port + 1))"; return 1; }
}

stop_daemon() {
    [ -n "$daemon_pid" ] || return 0
    kill -TERM "$daemon_pid" 2>/dev/null
    wait_until 10 eval '! kill -0 $daemon_pid 2>/dev/null' || kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
    daemon_pid=
}

# reader_state READER present|empty: waits until pcscd sees the reader so (pyscard).
reader_state() {
    timeout 20 "$python" "$here/pcsc_client.py" wait "$1" "$2" >"$work/wait.txt" 2>&1 ||
        { fail "$1 is not $2: $(cat "$work/wait.txt")"; return 1; }
}

# start_card SLOT LOG ARGS...: a qvcard card in the reader of slot 0 or 1; waits until
# pcscd sees it. Its process id is in card_pid.
start_card() {
    local slot=$1 log=$2
    shift 2
    local readers=("$reader0" "$reader1")
    "$bin_dir/qvcard" --log "$log" --pcsc "127.0.0.1:$((vpcd_port + slot))" "$@" &
    card_pid=$!
    card_pids+=("$card_pid")
    wait_until 10 grep -qs "qvcard: serving vpcd" "$log" || { fail "qvcard did not connect ($*)"; return 1; }
    reader_state "${readers[$slot]}" present
}

stop_card() {
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# build_program NAME.qvs: assembles tests/e2e/NAME.qvs and binds it to $work/NAME.
build_program() {
    local name=${1%.qvs}
    "$bin_dir/qvtool" asm "$here/$1" -o "$work/$name.qvi" || { fail "assembly of $1"; return 1; }
    "$bin_dir/qvtool" bind "$work/$name.qvi" -o "$work/$name" --runner "$bin_dir/qvrun-bare" ||
        { fail "binding of $1"; return 1; }
}

# run_program LABEL OUT PROGRAM ARGS...: runs $work/PROGRAM inside $work with its output
# in $work/OUT; anything but exit code 0 fails.
run_program() {
    local label=$1 out=$2 program=$3
    shift 3
    (cd "$work" && timeout 60 "./$program" "$@" >"$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq 0 ] || fail "$label: exit code $status"
}

# expect_output LABEL EXPECTED OUT
expect_output() {
    diff <(printf '%s\n' "$2") "$work/$3" >"$work/diff" || fail "$1 output:
$(cat "$work/diff")"
}

# set_default TEXT: the settings file names TEXT as the default PC/SC reader under the
# value name given as $2 (default "default").
set_default() {
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Quorvantine\\TLPCSC\\Default]\n"%s"="%s"\n' \
        "${2:-default}" "$1" >"$QVREGISTRY"
}
