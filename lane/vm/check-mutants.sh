#!/usr/bin/env bash
# Guards the VM test itself: builds deliberately broken copies of the driver
# and expects run-qemu-test.sh to reject every one of them. A mutant that
# passes means the tests miss that fault.
#
#   lane/vm/check-mutants.sh            all mutants
#   lane/vm/check-mutants.sh NAME...    only these
#
# Each mutant is one sed expression applied to a copy of qorvane_main.c; a
# mutant whose expression no longer matches the source is reported as stale
# (update the table when the driver changes).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
LANE="$(dirname "$HERE")"
WORK="${QV_MUTANT_WORK:-$HERE/build/mutants}"

# name | sed expression
MUTANTS=(
  "unmasked-ring-index|s/return READ_ONCE(\*qv_ctrl_word(off)) & QV_RING_MASK;/return READ_ONCE(*qv_ctrl_word(off));/"
  "no-drop-count|s/c->drop_count++;/;/"
  "checksum-before-version|s/msg.version = QV_ABI_VERSION;\n\tmsg.checksum = qv_checksum(&msg);/msg.checksum = qv_checksum(\&msg); msg.version = QV_ABI_VERSION;/"
  "no-wakeup|s/wake_up_interruptible(&qv_waitq);/;/"
  "table-capacity-off-by-one|s/n >= t->cap/n > t->cap/"
  "object-counter-from-zero|s/\*ordinal = n + 1;/*ordinal = n;/"
  "unmasked-trace-tail|s/t = READ_ONCE(c->trace_tail) & QV_TRACE_MASK;/t = READ_ONCE(c->trace_tail);/"
  "caller-timestamp|s/rec.timestamp_ns = qv_now_ns();/;/"
  "mmap-any-offset|s/ || vma->vm_pgoff != 0//"
  "poll-reports-writable|s/mask = EPOLLIN | EPOLLRDNORM;/mask = EPOLLIN | EPOLLRDNORM | EPOLLOUT;/"
  "emit-counts-as-submit|s/\t.tail = offsetof(struct qv_control, out_tail),\n/\t.tail = offsetof(struct qv_control, out_tail),\n\t.counted = true,\n/"
  "fetch-never-consumes|s/WRITE_ONCE(\*qv_ctrl_word(r->head), (h + 1) & QV_RING_MASK);/if (!access_ok((void __user *)0x1000, 1)) WRITE_ONCE(*qv_ctrl_word(r->head), (h + 1) \& QV_RING_MASK);/"
  "stats-no-result-depth|s/st.result_depth = qv_ring_depth_locked(&qv_out_ring);/;/"
  "reset-keeps-user-regions|s/for (chunk = 0; chunk < QV_CHUNKS; chunk++)/for (chunk = 0; chunk < QV_OFF_CORRECTION \/ QV_CHUNK_SIZE; chunk++)/"
  "extra-log-line|s/return remap_vmalloc_range(vma, qv_lane, 0);/pr_info(\"mmap\\\\n\"); return remap_vmalloc_range(vma, qv_lane, 0);/"
  "no-compat-ioctl|s/\t.compat_ioctl = qv_ioctl,\n//"
  "unknown-command-einval|s/return -ENOTTY;/return -EINVAL;/"
  "read-only-may-change|s/if (c->writes && !(file->f_mode & FMODE_WRITE))/if (0)/"
  "exec-mapping-allowed|s/\tif (vma->vm_flags & VM_EXEC)\n\t\treturn -EPERM;\n//"
  "mprotect-may-add-exec|s/vm_flags_clear(vma, VM_MAYEXEC);/;/"
  "reset-in-one-hold|s/\tmutex_unlock(&qv_lock);\n\tfor (chunk = 0; chunk < QV_CHUNKS; chunk++) {\n\t\tif (chunk % QV_CHUNKS_PER_YIELD == 0)\n\t\t\tcond_resched();\n\t\tqv_reset_chunk(chunk);\n\t}\n/\tfor (chunk = 0; chunk < QV_CHUNKS; chunk++)\n\t\tqv_reset_chunk(chunk);\n\tmutex_unlock(\&qv_lock);\n/"
  "store-into-stale-chunk|s/\tqv_clean_chunk(off \/ QV_CHUNK_SIZE);\n\tmemcpy((u8 \*)qv_lane + off, rec, size);/\tmemcpy((u8 *)qv_lane + off, rec, size);/"
)

run_one() {
    local name="$1" expr="$2" dir="$WORK/$1"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$LANE/include" "$dir/include"
    cp -r "$LANE/kernel" "$dir/kernel"
    rm -f "$dir"/kernel/*.o "$dir"/kernel/*.ko "$dir"/kernel/.*.cmd
    sed -i -z -e "$expr" "$dir/kernel/qorvane_main.c"
    if cmp -s "$LANE/kernel/qorvane_main.c" "$dir/kernel/qorvane_main.c"; then
        echo "STALE   $name (expression no longer matches the driver)"
        return 2
    fi
    if QV_KERNEL_SRC="$dir/kernel" QV_VM_BUILD="$dir/vm" QV_VM_BENCH=0 \
            "$HERE/run-qemu-test.sh" >"$dir/run.log" 2>&1; then
        echo "SURVIVED $name (see $dir/run.log)"
        return 1
    fi
    if grep -q 'module build failed' "$dir/run.log"; then
        echo "BROKEN  $name (mutant does not compile; see $dir/run.log)"
        return 2
    fi
    echo "killed  $name: $(grep -E 'FAIL' "$dir/run.log" | head -n 1 | cut -c1-100)"
}

main() {
    local want=("$@") entry name expr bad=0 rc
    for entry in "${MUTANTS[@]}"; do
        name="${entry%%|*}"
        expr="${entry#*|}"
        if [ "${#want[@]}" -gt 0 ] && [[ " ${want[*]} " != *" $name "* ]]; then
            continue
        fi
        rc=0
        run_one "$name" "$expr" || rc=$?
        [ "$rc" = 0 ] || bad=1
    done
    return $bad
}

main "$@"
