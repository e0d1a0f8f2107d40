#!/usr/bin/env bash
# A machine set up for the demo alone (scripts/install-deps demo) has neither Google Test
# nor OpenSSL: its build configures without the tests and benchmarks, and the same build
# folder gains them at the next configure once those are installed. Their absence is
# played with CMake's switch that hides a package from find_package.
#
# usage: build_without_test_tools.sh BIN_DIR
set -u
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvbuild.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL build_without_test_tools: $*"; exit 1; }
command -v ninja >/dev/null || { echo "SKIP build_without_test_tools: no ninja"; exit 77; }

configure() {
    cmake -S "$source_dir" -B "$work/build" -G Ninja "$@" >"$work/cmake.log" 2>&1 || fail "configure $*: $(cat "$work/cmake.log")"
    ninja -C "$work/build" -t targets all >"$work/targets.txt" 2>&1 || fail "no targets: $(cat "$work/targets.txt")"
}
configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
grep -q "Google Test not found: no tests in this build" "$work/cmake.log" || fail "no word of the missing tests: $(cat "$work/cmake.log")"
for target in qvrun qvtool qvcard install-stage; do
    grep -q "^$target:" "$work/targets.txt" || fail "no $target without the test tools"
done
grep -E "^(ut_[a-z_0-9]+|[a-z_]+_bench):" "$work/targets.txt" && fail "tests or benchmarks without the test tools"

configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=OFF
grep -qE "^ut_[a-z_0-9]+:" "$work/targets.txt" || fail "no tests once Google Test is there: $(cat "$work/cmake.log")"
grep -qE "^[a-z_]+_bench:" "$work/targets.txt" || fail "no benchmarks once OpenSSL is there"
# Asked for in so many words, the tests stay off whatever is installed.
configure -DBUILD_TESTING=OFF
grep -qE "^ut_[a-z_0-9]+:" "$work/targets.txt" && fail "tests built with BUILD_TESTING=OFF"
echo "build_without_test_tools: passed"
