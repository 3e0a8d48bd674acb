#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what it needs, builds
# the extension, the core tests and the lane driver, and runs every layer.
#
#   tools/run-tests.sh            everything
#   QV_SKIP="qemu sanitize" tools/run-tests.sh   skip named layers
#
# Layers: pytest, core, lane, fuzz, sanitize, qemu, pythons.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QV_ROOT"

LAYERS=(pytest core lane fuzz sanitize qemu pythons)
skip() { case " ${QV_SKIP:-} " in *" $1 "*) return 0 ;; esac; return 1; }
failed=()
passed=()
timings=()
layer_no=0
# Each layer says when it starts and ends, with its time; a quiet stretch
# inside it gets a line every $QV_HEARTBEAT seconds (default 30).
run_layer() {
    local name=$1 t0=$SECONDS took
    shift
    layer_no=$((layer_no + 1))
    if skip "$name"; then
        log "layer $layer_no/${#LAYERS[@]} $name: skipped"
        return 0
    fi
    log "layer $layer_no/${#LAYERS[@]} $name"
    if heartbeat "layer $name" "$@"; then
        passed+=("$name")
        took=$(duration $((SECONDS - t0)))
        echo "-- $name passed in $took"
    else
        failed+=("$name")
        took=$(duration $((SECONDS - t0)))
        echo "-- $name FAILED after $took"
    fi
    timings+=("$name $took")
}

ensure_build_deps
ensure_apt libgtest-dev clang libclang-rt-14-dev
ensure_test_services
ensure_venv
build_package

# One line per test file, so a slow file shows by name; the slowest tests at the end.
layer_pytest() { "$QV_VENV/bin/python" -m pytest --durations=5 tests; }

layer_core() {
    local b=build/core-tests cmake="$QV_VENV/bin/cmake"
    "$cmake" -S . -B "$b" \
        -DQV_BUILD_EXTENSION=OFF -DQV_BUILD_CORE_TESTS=ON -DQV_SANITIZE=ON >/dev/null &&
        "$cmake" --build "$b" &&
        "$QV_VENV/bin/ctest" --test-dir "$b" --output-on-failure &&
        tsan_pool_tests
}

# The worker pool's tests once more under ThreadSanitizer (clang, a build of its own).
tsan_pool_tests() {
    local out=build/tsan-pool
    mkdir -p "$out" &&
        clang++ -std=c++20 -O1 -g -fsanitize=thread -Ireuse reuse/core/thread_pool.cpp \
            tests/core/test_thread_pool.cpp -lgtest -lgtest_main -pthread -o "$out/pool_tests" &&
        TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" "$out/pool_tests"
}

layer_lane() { make -s -C lane/ktest test && make -s -C lane/client test; }

layer_fuzz() {
    [ -f fuzz/Makefile ] || { echo "no fuzz targets"; return 0; }
    make -s -C fuzz smoke
}

layer_sanitize() {
    [ -x tools/sanitize-tests.sh ] || { echo "no sanitizer run"; return 0; }
    tools/sanitize-tests.sh
}

# The kernel's checkpatch.pl on the driver and header, then the real kernel.
layer_qemu() {
    local rc=0
    lane/checkpatch.sh || rc=1
    lane/vm/run-qemu-test.sh || rc=1
    return $rc
}

# The module must keep building under every CPython >= 3.11 present.
layer_pythons() {
    local py out=build/other-pythons rc=0
    mkdir -p "$out"
    for py in $(all_pythons); do
        echo "-- $py"
        "$py" -m pip wheel -q --disable-pip-version-check --no-deps -w "$out/$("$py" -c 'import sys;print(sys.version_info[1])')" . ||
            rc=1
    done
    return $rc
}

run_layer pytest layer_pytest
run_layer core layer_core
run_layer lane layer_lane
run_layer fuzz layer_fuzz
run_layer sanitize layer_sanitize
run_layer qemu layer_qemu
run_layer pythons layer_pythons

log "summary"
for t in "${timings[@]}"; do printf '  %-10s %s\n' $t; done
echo "layers passed: ${passed[*]:-none}"
echo "layers failed: ${failed[*]:-none}"
echo "${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
