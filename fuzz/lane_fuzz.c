/*
 * The lane driver's user-space build (lane/ktest/driver.c over the kernel
 * shim) driven by random sequences of operations:
 *
 *   ioctl    any command, the known ones and others, with a 64-byte argument
 *            taken from the input, a NULL or an unmapped user pointer, on a
 *            file opened read-write or read-only (where every command that
 *            changes the lane must give -EBADF and change nothing)
 *   poke     a random 32-bit value written into the mapped control block
 *            (any of its words, counters and ring indices included)
 *   poll     the device's poll
 *   mmap     a mapping request of random length, offset and protection
 *            (an executable one must be refused with -EPERM)
 *
 * Every record the driver reads or writes must lie inside the lane (the
 * lane is an exact-size heap block, so ASan reports any access outside it).
 * After each operation: the return value is one the driver documents, no
 * shim lock is held and no lock rule was broken, the statistics' depths are
 * below the ring size, and an index or count the operation itself wrote is
 * inside its range.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kshim.h"
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/poll.h>

#include "qorvane_uapi.h"

extern int (*kshim_module_init)(void);
extern void (*kshim_module_exit)(void);
void *ktest_lane(void);

static const struct file_operations *fops;
static struct file filp = { .f_mode = FMODE_READ | FMODE_WRITE };
static struct file ro_filp = { .f_mode = FMODE_READ };
static uint8_t *lane;
static struct qv_control *ctl;

#define FAIL(...) \
	do { fprintf(stderr, "lane_fuzz: " __VA_ARGS__); fputc('\n', stderr); abort(); } while (0)

static const unsigned int cmds[] = {
	QV_IOC_GET_INFO, QV_IOC_SUBMIT, QV_IOC_FETCH, QV_IOC_RESET,
	QV_IOC_GET_STATS, QV_IOC_REGISTER_CELL, QV_IOC_CREATE_OBJECT,
	QV_IOC_APPEND_TRACE, QV_IOC_EMIT_RESULT, QV_IOC_FETCH_RESULT,
};
#define NCMDS (sizeof(cmds) / sizeof(cmds[0]))

struct reader {
	const uint8_t *p;
	size_t n;
};

static int take(struct reader *r, void *out, size_t len)
{
	if (r->n < len)
		return 0;
	memcpy(out, r->p, len);
	r->p += len;
	r->n -= len;
	return 1;
}

static void load_once(void)
{
	const struct miscdevice *misc;
	struct vm_area_struct vma = {
		.vm_start = 0x7f0000000000UL,
		.vm_end = 0x7f0000000000UL + QV_LANE_SIZE,
	};

	if (fops)
		return;
	kshim_reset();
	if (kshim_module_init())
		FAIL("module init failed");
	misc = kshim.misc;
	fops = misc->fops;
	if (fops->mmap(&filp, &vma))
		FAIL("mmap of the whole lane failed");
	lane = kshim.remap_addr;
	ctl = (struct qv_control *)lane;
	if (lane != ktest_lane() || kshim.vmalloc_size != QV_LANE_SIZE)
		FAIL("unexpected lane");
}

static void check_common(const char *what)
{
	struct qv_stats st;
	long ret;

	if (kshim_locks_held())
		FAIL("%s: returned with a lock held", what);
	if (kshim.lock_violations)
		FAIL("%s: lock rule broken: %s", what,
		     kshim.last_violation ? kshim.last_violation : "?");
	memset(&st, 0xEE, sizeof(st));
	ret = fops->unlocked_ioctl(&filp, QV_IOC_GET_STATS,
				   (unsigned long)(uintptr_t)&st);
	if (ret != 0)
		FAIL("%s: GET_STATS returned %ld", what, ret);
	if (st.in_depth >= QV_RING_SLOTS || st.result_depth >= QV_RING_SLOTS)
		FAIL("%s: depth out of range: in %u result %u", what,
		     st.in_depth, st.result_depth);
	if (st.reserved != 0)
		FAIL("%s: stats.reserved = %u", what, st.reserved);
}

/* What a successful command has written must be inside its range. */
static void check_after(unsigned int cmd, long ret)
{
	if (ret != 0)
		return;
	switch (cmd) {
	case QV_IOC_SUBMIT:
		if (ctl->in_tail >= QV_RING_SLOTS)
			FAIL("SUBMIT left in_tail %u", ctl->in_tail);
		break;
	case QV_IOC_FETCH:
		if (ctl->in_head >= QV_RING_SLOTS)
			FAIL("FETCH left in_head %u", ctl->in_head);
		break;
	case QV_IOC_EMIT_RESULT:
		if (ctl->out_tail >= QV_RING_SLOTS)
			FAIL("EMIT_RESULT left out_tail %u", ctl->out_tail);
		break;
	case QV_IOC_FETCH_RESULT:
		if (ctl->out_head >= QV_RING_SLOTS)
			FAIL("FETCH_RESULT left out_head %u", ctl->out_head);
		break;
	case QV_IOC_APPEND_TRACE:
		if (ctl->trace_tail >= QV_TRACE_SLOTS)
			FAIL("APPEND_TRACE left trace_tail %u", ctl->trace_tail);
		break;
	case QV_IOC_REGISTER_CELL:
		if (ctl->registered_cells == 0 || ctl->registered_cells > QV_MAX_CELLS)
			FAIL("REGISTER_CELL left registered_cells %u",
			     ctl->registered_cells);
		break;
	case QV_IOC_CREATE_OBJECT:
		if (ctl->object_count == 0 || ctl->object_count > QV_MAX_OBJECTS)
			FAIL("CREATE_OBJECT left object_count %u", ctl->object_count);
		break;
	case QV_IOC_RESET:
		if (ctl->magic != QV_LANE_MAGIC || ctl->in_head || ctl->in_tail ||
		    ctl->out_head || ctl->out_tail || ctl->registered_cells ||
		    ctl->object_count || ctl->trace_tail)
			FAIL("RESET left a dirty control block");
		break;
	}
}

static void do_ioctl(struct reader *r, uint8_t op)
{
	/* The argument lives in an exact-size heap block: a copy of more
	 * bytes than the command's record is reported by ASan. */
	static const size_t arg_size[] = { 48, 64, 64, 0, 56, 32, 32, 64, 64, 64 };
	uint8_t how = 0, bytes[64] = { 0 };
	struct qv_control before;
	unsigned int cmd;
	size_t idx, sz;
	bool read_only;
	void *arg;
	long ret;

	take(r, &how, 1);
	if (op == 31) {	/* a command number from the input */
		uint32_t raw = 0;

		take(r, &raw, 4);
		cmd = raw;
		idx = NCMDS;
		sz = 64;
	} else {
		idx = op % NCMDS;
		cmd = cmds[idx];
		sz = arg_size[idx] ? arg_size[idx] : 1;
	}
	take(r, bytes, sz < sizeof(bytes) ? sz : sizeof(bytes));
	if ((how & 3) == 0 && idx != NCMDS && (cmd == QV_IOC_SUBMIT ||
	    cmd == QV_IOC_EMIT_RESULT)) {
		struct qcmsg *m = (struct qcmsg *)bytes;

		m->checksum = qv_checksum(m);	/* reach past the checksum test */
	}
	arg = malloc(sz);
	memcpy(arg, bytes, sz);
	read_only = (how & 0x60) == 0x60;
	if (read_only)
		memcpy(&before, ctl, sizeof(before));
	ret = fops->unlocked_ioctl(read_only ? &ro_filp : &filp, cmd,
				   (unsigned long)(uintptr_t)
				   ((how & 0x1c) == 0x1c ? KSHIM_BAD_PTR : arg));
	free(arg);

	switch (ret) {
	case 0: case -EFAULT: case -ENOSPC: case -EAGAIN:
	case -ENOTTY: case -EBADF:
		break;
	default:
		FAIL("ioctl 0x%08x returned %ld", cmd, ret);
	}
	if (read_only && idx != NCMDS && cmd != QV_IOC_GET_INFO &&
	    cmd != QV_IOC_GET_STATS) {
		if (ret != -EBADF)
			FAIL("read-only ioctl 0x%08x returned %ld", cmd, ret);
		if (memcmp(&before, ctl, sizeof(before)))
			FAIL("read-only ioctl 0x%08x changed the control block", cmd);
	}
	if (ret == -EBADF && !read_only)
		FAIL("ioctl 0x%08x on a writable file returned -EBADF", cmd);
	if (idx == NCMDS) {
		unsigned int k;

		for (k = 0; k < NCMDS; k++)
			if (cmd == cmds[k])
				break;
		if (k == NCMDS && ret != -ENOTTY)
			FAIL("unknown ioctl 0x%08x returned %ld", cmd, ret);
	}
	check_after(cmd, ret);
	check_common("ioctl");
}

/* Words of the control block that the driver reads back as indices or counts. */
static const size_t index_words[] = {
	offsetof(struct qv_control, in_head), offsetof(struct qv_control, in_tail),
	offsetof(struct qv_control, out_head), offsetof(struct qv_control, out_tail),
	offsetof(struct qv_control, registered_cells),
	offsetof(struct qv_control, object_count),
	offsetof(struct qv_control, trace_tail),
};

static const uint32_t edge_values[] = {
	0, 1, QV_RING_SLOTS - 1, QV_RING_SLOTS, QV_RING_SLOTS + 1,
	QV_MAX_CELLS - 1, QV_MAX_CELLS, QV_MAX_OBJECTS - 1, QV_MAX_OBJECTS,
	QV_TRACE_SLOTS - 1, QV_TRACE_SLOTS, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
};

static void do_poke(struct reader *r)
{
	uint8_t word = 0, kind = 0;
	uint32_t val = 0;
	size_t off;

	take(r, &word, 1);
	take(r, &kind, 1);
	take(r, &val, 4);
	/* Mostly the index and count words; any word of the block otherwise. */
	if (word < 0xC0)
		off = index_words[word % (sizeof(index_words) / sizeof(index_words[0]))];
	else
		off = (word % (QV_CONTROL_SIZE / 4)) * 4;
	/* Edge values half the time, raw values (and edges plus noise) else. */
	if (kind & 1)
		val = edge_values[(kind >> 1) % (sizeof(edge_values) / sizeof(edge_values[0]))];
	else if (kind & 2)
		val = edge_values[(kind >> 2) % (sizeof(edge_values) / sizeof(edge_values[0]))] ^ (val & 0xFF);
	memcpy(lane + off, &val, 4);
}

static void do_mmap(struct reader *r)
{
	uint32_t len = 0, pgoff = 0;
	struct vm_area_struct vma;
	int ret;

	take(r, &len, 4);
	take(r, &pgoff, 4);
	vma.vm_start = 0x7f0000000000UL;
	vma.vm_end = vma.vm_start + (len & 0x1FFFFFF);
	vma.vm_pgoff = pgoff & 3;
	vma.vm_flags = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
		       VM_SHARED | VM_MAYSHARE;
	if (pgoff & 0x100)
		vma.vm_flags |= VM_WRITE;
	if (pgoff & 0x200)
		vma.vm_flags |= VM_EXEC;
	ret = fops->mmap(&filp, &vma);
	if (ret != 0 && ret != -EINVAL && ret != -EPERM)
		FAIL("mmap returned %d", ret);
	if (ret == 0 && (vma.vm_end - vma.vm_start > QV_LANE_SIZE || vma.vm_pgoff))
		FAIL("mmap accepted len %lu pgoff %lu",
		     vma.vm_end - vma.vm_start, vma.vm_pgoff);
	if (ret == 0 && (vma.vm_flags & (VM_EXEC | VM_MAYEXEC)))
		FAIL("mmap left the area executable: flags 0x%lx", vma.vm_flags);
	if (ret == -EPERM && !(vma.vm_flags & VM_EXEC))
		FAIL("mmap refused a mapping that is not executable");
	kshim.remap_addr = lane;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct reader r = { data, size };
	uint8_t op;
	int steps = 0;

	load_once();
	if (fops->unlocked_ioctl(&filp, QV_IOC_RESET, 0) != 0)
		FAIL("RESET failed");
	kshim.lock_violations = 0;

	while (take(&r, &op, 1) && steps++ < 256) {
		switch (op % 8) {
		case 0: case 1: case 2: case 3:
			do_ioctl(&r, op >> 3);
			break;
		case 4: case 5:
			do_poke(&r);
			break;
		case 6:
			fops->poll(&filp, NULL);
			check_common("poll");
			break;
		default:
			do_mmap(&r);
			break;
		}
	}
	return 0;
}
