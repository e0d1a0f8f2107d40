# Shared by the serial end-to-end tests (sourced): a work folder with a settings file
# that points COM1 at a pseudo-terminal served by qvcard --serial, programs assembled
# and run on port 1, waits on conditions with a limit.
#
# The sourcing script sets test_name and bin_dir first. KEEP=1 leaves the work folder
# (logs, outputs) for a look after a failure.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvserial.XXXXXX") || exit 2
unset QVPORT
export QVREGISTRY="$work/registry.reg"
com1="$work/com1"
device_pids=()
failures=0

serial_cleanup() {
    for pid in "${device_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap '[ -n "${KEEP:-}" ] || serial_cleanup; exit $((failures > 0))' EXIT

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

# settings LINES...: the settings file holds the Ports key with these value lines.
settings() {
    {
        echo '[HKEY_CURRENT_USER\Software\Quorvantine\TessalinePro\Ports]'
        printf '%s\n' "$@"
    } >"$QVREGISTRY"
}

# start_device LOG ARGS...: qvcard --serial on $com1 with a fresh log, waited for until
# it serves; its process id is in device_pid.
start_device() {
    local log=$1
    shift
    rm -f "$log"
    "$bin_dir/qvcard" --serial "$com1" --log "$log" "$@" &
    device_pid=$!
    device_pids+=("$device_pid")
    wait_until 10 grep -qs "qvcard: serving" "$log" || { fail "qvcard did not start ($*)"; return 1; }
}

stop_device() {
    kill -TERM "$device_pid"
    wait "$device_pid"
}

# build_program NAME.qvs [MORE.qvs...]: assembles the files, in order, into $work/NAME.
build_program() {
    local name=${1%.qvs} part
    for part in "$@"; do cat "$here/$part"; done >"$work/$name.qvs"
    "$bin_dir/qvtool" asm "$work/$name.qvs" -o "$work/$name.qvi" || { fail "assembly of $*"; return 1; }
    "$bin_dir/qvtool" bind "$work/$name.qvi" -o "$work/$name" --runner "$bin_dir/qvrun-bare" ||
        { fail "binding of $1"; return 1; }
}

# run_program LABEL OUT PROGRAM [PORT]: runs $work/PROGRAM on COM1 (or PORT) inside $work
# with the output in $work/OUT; anything but exit code 0 fails.
run_program() {
    local label=$1 out=$2 program=$3 port=${4:-1}
    (cd "$work" && QVPORT=$port timeout 60 "./$program" >"$out" 2>&1 </dev/null)
    local status=$?
    [ $status -eq 0 ] || fail "$label: exit code $status"
}

# expect_output LABEL EXPECTED OUT: the program's output $work/OUT must be EXPECTED.
expect_output() {
    diff <(printf '%s\n' "$2") "$work/$3" >"$work/diff" || fail "$1 output:
$(cat "$work/diff")"
}
