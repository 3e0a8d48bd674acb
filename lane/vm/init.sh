#!/bin/sh
# /init of the lane test VM. Loads the qorvane module, runs the in-VM test
# program and a few qvlane commands against /dev/qorvane, unloads the module,
# checks the driver's two kernel log lines and prints one verdict line that
# the host reads from the serial log. Always ends with an immediate power-off
# so qemu exits.
export PATH=/bin
# Lines the driver must log, exactly once each, at the info level.
READY_LINE='qorvane: QORVANE LANE READY v0.02 dev=/dev/qorvane lane=16777216 bytes qcmsg=64 slots=1024 cells=32768 objects=131072 trace=65536'
CLOSED_LINE='qorvane: lane closed'

FAILED=""
fail() { FAILED="$FAILED $1"; echo "QV-STEP $1: FAIL${2:+ ($2)}"; }
ok() { echo "QV-STEP $1: ok"; }

finish() {
    echo "=== qv dmesg begin ==="
    dmesg
    echo "=== qv dmesg end ==="
    if [ -z "$FAILED" ]; then
        echo "QV-VERDICT: PASS"
    else
        echo "QV-VERDICT: FAIL:$FAILED"
    fi
    sync
    poweroff -f
    sleep 5
    echo o > /proc/sysrq-trigger   # last resort if poweroff did not act
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp && mount -t tmpfs tmpfs /tmp

echo "QV-GUEST kernel $(uname -r)"
bench=1
grep -q 'qv_bench=0' /proc/cmdline && bench=0

# --- load ------------------------------------------------------------------
if insmod /qorvane.ko; then ok insmod; else fail insmod; finish; fi
if [ -c /dev/qorvane ]; then
    ok devnode
    mode=$(stat -c %a /dev/qorvane 2>/dev/null)
    [ "$mode" = 666 ] && ok devmode || fail devmode "mode $mode, want 666"
else
    fail devnode "/dev/qorvane missing"; finish
fi

# --- test program ----------------------------------------------------------
echo "=== qv lanetest begin ==="
timeout 100 /bin/lanetest; rc=$?
echo "=== qv lanetest end (rc=$rc) ==="
[ $rc -eq 0 ] && ok lanetest || fail lanetest "rc=$rc"

# The same checks from a 32-bit process (compat ioctl path). The 64-bit run
# ends with a reset, so the lane looks freshly loaded again.
echo "=== qv lanetest32 begin ==="
timeout 100 /bin/lanetest32; rc=$?
echo "=== qv lanetest32 end (rc=$rc) ==="
[ $rc -eq 0 ] && ok lanetest32 || fail lanetest32 "rc=$rc"

# --- command-line client against the real device ----------------------------
# Expected outputs are checked on the few fields that matter; everything is
# echoed so the log shows what the client printed.
cli() { echo "\$ qvlane $*"; timeout 10 /bin/qvlane "$@"; }
out=$(cli reset && cli info --json) && echo "$out" \
    && echo "$out" | grep -q '"magic": *1364610126' \
    && echo "$out" | grep -q '"abi_version": *2' \
    && ok cli-info || { echo "$out"; fail cli-info; }
out=$(cli submit source_cell=3 target_cell=4 counter=77 claim=9 confidence=200 \
      && cli stats --json && cli fetch --json) && echo "$out" \
    && echo "$out" | grep -q '"in_depth": *1' \
    && echo "$out" | grep -q '"counter": *77' \
    && echo "$out" | grep -q '"version": *2' \
    && echo "$out" | grep -q '"checksum_ok": *true' \
    && ok cli-submit-fetch || { echo "$out"; fail cli-submit-fetch; }
out=$(cli fetch 2>&1); rc=$?
echo "$out"; [ $rc -ne 0 ] && ok cli-fetch-empty || fail cli-fetch-empty "empty ring gave rc=0"
out=$(cli emit counter=5 route=2 && cli fetch-result --json) && echo "$out" \
    && echo "$out" | grep -q '"counter": *5' && ok cli-emit || { echo "$out"; fail cli-emit; }
out=$(cli register-cell cell_id=7 cell_type=1 name=router \
      && cli create-object object_id=12 size=4096 hash_lo=0xabc \
      && cli trace append object_id=12 counter=1 path=1,2,3 \
      && cli trace append object_id=12 counter=2 \
      && cli trace --last 2 --json && cli stats --json) && echo "$out" \
    && echo "$out" | grep -q '"registered_cells": *1' \
    && echo "$out" | grep -q '"object_count": *1' \
    && echo "$out" | grep -q '"trace_count": *2' \
    && ok cli-tables || { echo "$out"; fail cli-tables; }
# watch: must print a message submitted after it started, then exit. No
# --timeout: only the submit's wake-up can end its poll (the cli wrapper's
# 10 s limit is a watchdog).
( sleep 1; /bin/qvlane submit counter=4242 >/dev/null ) &
out=$(cli watch --count 1 --json); rc=$?
wait
echo "$out"
[ $rc -eq 0 ] && echo "$out" | grep -q '"counter": *4242' && ok cli-watch || fail cli-watch "rc=$rc"
cli reset >/dev/null || fail cli-reset

# --- benchmark (numbers only, never a verdict) -------------------------------
if [ $bench = 1 ]; then
    echo "=== qv bench begin ==="
    timeout 30 /bin/lanetest bench || echo "bench exited with $?"
    echo "=== qv bench end ==="
fi

# --- unload and the driver's log lines ---------------------------------------
if rmmod qorvane; then ok rmmod; else fail rmmod; fi
[ -e /dev/qorvane ] && fail devnode-gone "/dev/qorvane still present after rmmod"

# Strip "[ time] " and keep "<level>" from the raw ring buffer.
dmesg -r | sed 's/^\(<[0-9]*>\)\[[^]]*\] */\1/' > /tmp/klog
n=$(grep -cxF "<6>$READY_LINE" /tmp/klog)
[ "$n" = 1 ] && ok log-ready || fail log-ready "found $n times at info level"
n=$(grep -cxF "<6>$CLOSED_LINE" /tmp/klog)
[ "$n" = 1 ] && ok log-closed || fail log-closed "found $n times at info level"
# The ready line must come before the closed line.
r=$(grep -nxF "<6>$READY_LINE" /tmp/klog | cut -d: -f1)
c=$(grep -nxF "<6>$CLOSED_LINE" /tmp/klog | cut -d: -f1)
[ -n "$r" ] && [ -n "$c" ] && [ "$r" -lt "$c" ] && ok log-order || fail log-order
# Nothing else may be logged under the module's name, apart from the
# module loader's own taint notices (out-of-tree, unsigned).
extra=$(grep 'qorvane: ' /tmp/klog | sed 's/^<[0-9]*>//' \
        | grep -vxF "$READY_LINE" | grep -vxF "$CLOSED_LINE" \
        | grep -v 'loading out-of-tree module taints kernel' \
        | grep -v 'module verification failed')
[ -z "$extra" ] && ok log-only-two || fail log-only-two "$extra"

finish
