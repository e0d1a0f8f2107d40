# Shared by the debugger-link end-to-end tests (sourced): a private name space for the
# link's objects, a work folder, qvcard started and stopped, programs assembled and run,
# and waits on conditions with a limit.
#
# The sourcing script sets test_name and bin_dir first.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvlink.XXXXXX") || exit 2
export QVLINKTAG="e2e$$"
unset QVPORT
export QVREGISTRY="$work/registry.reg"
card_pids=()
failures=0

link_cleanup() {
    for pid in "${card_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
    # Nothing of this test's name space may be left behind.
    local left
    left=$(ls /dev/shm 2>/dev/null | grep -F "@$(id -u).$QVLINKTAG" || true)
    if [ -n "$left" ]; then
        echo "FAIL $test_name: objects left behind: $left"
        rm -f /dev/shm/*"@$(id -u).$QVLINKTAG"
        failures=$((failures + 1))
    fi
}
trap 'link_cleanup; exit $((failures > 0))' EXIT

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

# start_card LOG ARGS...: starts qvcard with a log and waits until it serves its ports;
# its process id is in card_pid. The log is removed first: a "serving" line left in it
# by an earlier qvcard would end the wait before this one holds its ports.
start_card() {
    local log=$1
    shift
    rm -f "$log"
    "$bin_dir/qvcard" --log "$log" "$@" &
    card_pid=$!
    card_pids+=("$card_pid")
    wait_until 10 card_serving "$log" || { fail "qvcard did not start ($*)"; return 1; }
}

# card_serving LOG: the qvcard started last is alive and has written its "serving" line.
card_serving() {
    kill -0 "$card_pid" 2>/dev/null && grep -qs "qvcard: serving" "$1"
}

# build_program NAME.qvs [MORE.qvs...]: assembles tests/e2e/NAME.qvs, with the other
# files' procedures appended, and binds it to $work/NAME.
build_program() {
    local name=${1%.qvs} source="$here/$1" part
    if [ $# -gt 1 ]; then
        source="$work/$1"
        for part in "$@"; do cat "$here/$part"; done >"$source"
    fi
    "$bin_dir/qvtool" asm "$source" -o "$work/$name.qvi" || { fail "assembly of $*"; return 1; }
    "$bin_dir/qvtool" bind "$work/$name.qvi" -o "$work/$name" --runner "$bin_dir/qvrun-bare" ||
        { fail "binding of $1"; return 1; }
}

# run_program LABEL OUT PROGRAM ARGS...: runs $work/PROGRAM on port 201 inside $work (its
# files are found there) with the output in $work/OUT; anything but exit code 0 fails.
run_program() {
    local label=$1 out=$2 program=$3
    shift 3
    (cd "$work" && QVPORT=201 timeout 60 "./$program" "$@" >"$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq 0 ] || fail "$label: exit code $status"
}

# expect_output LABEL EXPECTED OUT: the program's output $work/OUT must be EXPECTED.
expect_output() {
    diff <(printf '%s\n' "$2") "$work/$3" >"$work/diff" || fail "$1 output:
$(cat "$work/diff")"
}

# stop_card: ends the qvcard started last and waits for it to clean up.
stop_card() {
    kill -TERM "$card_pid"
    wait "$card_pid"
}
