#!/usr/bin/env bash
# Build the qorvane module for a Debian 12 kernel, boot that kernel under
# qemu with a busybox initramfs, and run the lane tests against the real
# /dev/qorvane. Exit status 0 only when the guest printed a passing verdict
# and the serial log holds no kernel oops, BUG, WARNING or panic.
#
# Environment:
#   QV_VM_BUILD     work folder (default lane/vm/build)
#   QV_VM_TIMEOUT   seconds the whole boot may take (default 300)
#   QV_VM_ACCEL     qemu accelerator (default tcg; kvm works where allowed)
#   QV_VM_BENCH     0 skips the in-guest benchmark
#   QV_VM_VERBOSE   1 copies the serial console to stderr while it runs
#   QV_KERNEL_SRC   driver source folder to build (default lane/kernel)
#   QV_KERNEL_CACHE see fetch-kernel.sh
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
LANE="$(dirname "$HERE")"
BUILD="${QV_VM_BUILD:-$HERE/build}"
TIMEOUT="${QV_VM_TIMEOUT:-300}"
ACCEL="${QV_VM_ACCEL:-tcg}"
BENCH="${QV_VM_BENCH:-1}"
KSRC="${QV_KERNEL_SRC:-$LANE/kernel}"
LOG="$BUILD/serial.log"

log() { printf 'run-qemu-test: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Kernel image and build headers, cached by fetch-kernel.sh.
fetch_kernel() {
    local out line
    out="$("$HERE/fetch-kernel.sh")" || die "fetch-kernel.sh failed"
    while IFS= read -r line; do
        case "$line" in
            KVER=*) KVER="${line#KVER=}" ;;
            KDIR=*) KDIR="${line#KDIR=}" ;;
            VMLINUZ=*) VMLINUZ="${line#VMLINUZ=}" ;;
        esac
    done <<<"$out"
    [ -n "${KDIR:-}" ] && [ -n "${VMLINUZ:-}" ] || die "fetch-kernel.sh gave no KDIR/VMLINUZ"
    log "kernel $KVER"
}

# The module is built by its own Makefile through Kbuild; the Debian headers
# select gcc-12 (the compiler the kernel was built with) themselves.
build_module() {
    log "building module against $KDIR"
    make -C "$KSRC" KDIR="$KDIR" >"$BUILD/module-build.log" 2>&1 \
        || { cat "$BUILD/module-build.log" >&2; die "module build failed"; }
    MODULE="$KSRC/qorvane.ko"
    [ -f "$MODULE" ] || die "no $MODULE after the build"
    local vm
    vm="$(modinfo -F vermagic "$MODULE" 2>/dev/null || true)"
    case "$vm" in
        "$KVER "*) ;;
        *) die "module vermagic '$vm' does not match kernel $KVER" ;;
    esac
}

# Guest programs are static: the initramfs has no C library.
build_programs() {
    log "building lanetest and qvlane (static)"
    local srcs=("$HERE/lanetest.c" "$LANE/tests/suite.c")
    local flags=(-static -O2 -Wall -Wextra -Werror -I"$LANE/include" -I"$LANE/tests")
    gcc "${flags[@]}" -o "$BUILD/lanetest" "${srcs[@]}" \
        || die "lanetest build failed"
    # The same checks as a 32-bit program exercise the compat ioctl path.
    gcc -m32 "${flags[@]}" -o "$BUILD/lanetest32" "${srcs[@]}" \
        || die "32-bit lanetest build failed (gcc-multilib installed?)"
    make -C "$LANE/client" static >"$BUILD/client-build.log" 2>&1 \
        || { cat "$BUILD/client-build.log" >&2; die "qvlane build failed"; }
}

make_initramfs() {
    local root="$BUILD/initramfs" applet
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp}
    cp /bin/busybox "$root/bin/busybox"
    for applet in $(/bin/busybox --list); do
        [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
    done
    install -m 0755 "$HERE/init.sh" "$root/init"
    install -m 0755 "$BUILD/lanetest" "$root/bin/lanetest"
    install -m 0755 "$BUILD/lanetest32" "$root/bin/lanetest32"
    install -m 0755 "$LANE/client/build/qvlane-static" "$root/bin/qvlane"
    install -m 0644 "$MODULE" "$root/qorvane.ko"
    (cd "$root" && find . -print0 | LC_ALL=C sort -z \
        | cpio --null -o -H newc --owner=0:0 --quiet) | gzip -1 >"$BUILD/initramfs.cpio.gz"
}

boot() {
    local append="console=ttyS0 panic=-1 oops=panic panic_on_warn=1 loglevel=5"
    [ "$BENCH" = 0 ] && append="$append qv_bench=0"
    log "booting ($ACCEL, timeout ${TIMEOUT}s); serial log: $LOG"
    local start end rc=0
    start=$(date +%s.%N)
    # qemu exits 0 whatever the guest did; the verdict is read from the log.
    # stdin from /dev/null: with -nographic the monitor would otherwise read
    # the terminal.
    # Two CPUs, so that concurrent callers really overlap (a reset and a
    # submit, producers and a consumer). Under kvm the default CPU model
    # hides features (BMI2, ...) that the host CPU has, and code tuned for
    # the host then faults; pass it through.
    local cpu=()
    [ "$ACCEL" = kvm ] && cpu=(-cpu host)
    local cmd=(timeout --kill-after=10 "$TIMEOUT"
        qemu-system-x86_64 -accel "$ACCEL" "${cpu[@]}" -smp 2 -m 512 -nographic -no-reboot -nic none
        -kernel "$VMLINUZ" -initrd "$BUILD/initramfs.cpio.gz" -append "$append")
    if [ "${QV_VM_VERBOSE:-0}" = 1 ]; then
        "${cmd[@]}" </dev/null 2>&1 | tee "$LOG" >&2 || rc=${PIPESTATUS[0]}
    else
        "${cmd[@]}" </dev/null >"$LOG" 2>&1 || rc=$?
    fi
    end=$(date +%s.%N)
    BOOT_SECS=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b-a}')
    QEMU_RC=$rc
}

# Returns 0 when the run passed; explains every reason it did not.
judge() {
    local clean="$BUILD/serial.txt" ok=0 pat
    tr -d '\r' <"$LOG" >"$clean"
    if [ "$QEMU_RC" = 124 ] || [ "$QEMU_RC" = 137 ]; then
        log "FAIL: guest did not finish within ${TIMEOUT}s"; ok=1
    elif [ "$QEMU_RC" != 0 ]; then
        log "FAIL: qemu exited with $QEMU_RC"; ok=1
    fi
    for pat in 'Oops' 'BUG:' 'WARNING:' 'Kernel panic' 'Call Trace:' \
               'general protection fault' 'UBSAN:' 'list_del corruption'; do
        if grep -qF "$pat" "$clean"; then
            log "FAIL: kernel log shows '$pat'"; ok=1
        fi
    done
    if ! grep -qx 'QV-VERDICT: PASS' "$clean"; then
        local v
        v="$(grep '^QV-VERDICT:' "$clean" || true)"
        log "FAIL: ${v:-no verdict in the serial log}"; ok=1
    fi
    return $ok
}

report() {
    local clean="$BUILD/serial.txt"
    grep -E '^(QV-STEP .*FAIL|FAIL )' "$clean" >&2 || true
    local prog res
    for prog in lanetest lanetest32; do
        res="$(sed -n "/^=== qv $prog begin ===\$/,/^=== qv $prog end/p" "$clean" \
               | grep -E '^[0-9]+ passed, [0-9]+ failed' || true)"
        log "$prog: ${res:-no result line}"
    done
    # Benchmark numbers, copied for the record (no verdict depends on them).
    sed -n '/^=== qv bench begin ===$/,/^=== qv bench end ===$/p' "$clean" \
        | grep -v '^===' >"$BUILD/bench.txt" || true
    [ -s "$BUILD/bench.txt" ] && sed 's/^/bench: /' "$BUILD/bench.txt" >&2
    log "boot took ${BOOT_SECS}s"
}

main() {
    mkdir -p "$BUILD"
    # One run at a time per work folder: runs share the build products.
    exec 9>"$BUILD/.lock"
    flock 9
    fetch_kernel
    build_module
    build_programs
    make_initramfs
    boot
    if judge; then
        report
        log "PASS"
    else
        report
        log "---- last 60 lines of $LOG ----"
        tail -n 60 "$BUILD/serial.txt" >&2
        log "FAILED"
        exit 1
    fi
}

main "$@"
