// SPDX-License-Identifier: GPL-2.0
/*
 * qorvane - the kernel lane behind /dev/qorvane
 *
 * One 16 MiB block of vmalloc memory (the lane) holds a control block, two
 * rings of 64-byte meaning messages, a cell table, an object table and a
 * trace ring. Processes map it with mmap() and move records into and out of
 * it with ten ioctl commands; poll() reports a non-empty in ring.
 *
 * The control block lives in the lane itself and is the driver's only state,
 * so any process with a writable mapping can change the indices and counts
 * between two calls. The driver therefore never trusts what it reads back:
 *  - ring indices (in/out head and tail, trace_tail) are reduced to their
 *    ring's range with the ring mask on every read, and the values written
 *    back are always in range;
 *  - the cell and object counts are compared with the table capacities
 *    before use; a count at or above capacity means "table full" (-ENOSPC).
 * Every lane word is read once (READ_ONCE) so that the checked value is the
 * one used to form the slot address.
 *
 * qv_lock serialises the handlers' work on the lane. It is never held
 * across a user copy, the time stamp or the checksum.
 *
 * Access: the commands that change the lane need a file opened for
 * writing (-EBADF otherwise); GET_INFO and GET_STATS work on any file. The
 * lane is never mapped executable.
 *
 * Reset: zeroing 16 MiB in one lock hold would stall every other caller
 * for as long, so QV_IOC_RESET renews the control block under qv_lock and
 * then clears the rest of the lane one 4 KiB chunk at a time without it. A
 * chunk not yet cleared is "stale" (qv_stale, under the qv_clear_lock
 * spinlock); a handler that stores or loads a record in a stale chunk
 * clears that chunk first, so nothing stored after a reset began is ever
 * wiped by it, and nothing from before it is ever handed out again. The
 * reset zeroes each chunk outside every lock; a handler waits only when it
 * needs the very chunk being zeroed. qv_reset_lock keeps resets apart.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/array_size.h>
#include <linux/bitmap.h>
#include <linux/compiler.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/lockdep.h>
#include <linux/miscdevice.h>
#include <linux/minmax.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nospec.h>
#include <linux/poll.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/processor.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/stddef.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>

#include "qorvane_uapi.h"

#define QV_DEV_NAME		"qorvane"

/* Unit of the deferred clearing; no record straddles two chunks. */
#define QV_CHUNK_SIZE		4096u
#define QV_CHUNKS		(QV_LANE_SIZE / QV_CHUNK_SIZE)
/* Chunks a reset clears between two chances to reschedule. */
#define QV_CHUNKS_PER_YIELD	16

static void *qv_lane;
static DEFINE_MUTEX(qv_lock);
static DEFINE_MUTEX(qv_reset_lock);
static DEFINE_SPINLOCK(qv_clear_lock);
static DECLARE_WAIT_QUEUE_HEAD(qv_waitq);

/* Chunks a reset has still to clear, and the one it zeroes right now. */
static DECLARE_BITMAP(qv_stale, QV_CHUNKS);
static unsigned int qv_zeroing = QV_CHUNKS;	/* none */

/* A message ring: slots in the lane, indices in the control block. */
struct qv_ring {
	u32 base;		/* lane offset of slot 0 */
	size_t head;		/* offset of the head index in qv_control */
	size_t tail;		/* offset of the tail index in qv_control */
	bool counted;		/* submit_count and fetch_count follow it */
};

static const struct qv_ring qv_in_ring = {
	.base = QV_OFF_IN_RING,
	.head = offsetof(struct qv_control, in_head),
	.tail = offsetof(struct qv_control, in_tail),
	.counted = true,
};

static const struct qv_ring qv_out_ring = {
	.base = QV_OFF_OUT_RING,
	.head = offsetof(struct qv_control, out_head),
	.tail = offsetof(struct qv_control, out_tail),
};

/* A table that fills from index 0 and never shrinks. */
struct qv_table {
	u32 base;		/* lane offset of record 0 */
	u32 size;		/* record size */
	u32 cap;		/* capacity in records */
	size_t count;		/* offset of the count in qv_control */
};

static const struct qv_table qv_cells = {
	.base = QV_OFF_CELL_STATE,
	.size = sizeof(struct qv_cell_rec),
	.cap = QV_MAX_CELLS,
	.count = offsetof(struct qv_control, registered_cells),
};

static const struct qv_table qv_objects = {
	.base = QV_OFF_OBJECTS,
	.size = sizeof(struct qv_object_rec),
	.cap = QV_MAX_OBJECTS,
	.count = offsetof(struct qv_control, object_count),
};

static struct qv_control *qv_ctrl(void)
{
	return (struct qv_control *)((u8 *)qv_lane + QV_OFF_CONTROL);
}

/* A u32 word of the control block, at a byte offset. */
static u32 *qv_ctrl_word(size_t off)
{
	return (u32 *)((u8 *)qv_ctrl() + off);
}

/* Ring index read back from the lane, reduced to the message ring's range. */
static u32 qv_ring_idx(size_t off)
{
	return READ_ONCE(*qv_ctrl_word(off)) & QV_RING_MASK;
}

static u32 qv_ring_depth_locked(const struct qv_ring *r)
{
	lockdep_assert_held(&qv_lock);
	return (qv_ring_idx(r->tail) - qv_ring_idx(r->head)) & QV_RING_MASK;
}

static u64 qv_now_ns(void)
{
	return ktime_to_ns(ktime_get());
}

static void qv_zero_chunk(unsigned int chunk)
{
	memset((u8 *)qv_lane + chunk * QV_CHUNK_SIZE, 0, QV_CHUNK_SIZE);
}

/*
 * Make sure a reset in progress has cleared a chunk before a record in it
 * is used: zero it here if it is still stale, or wait while the reset
 * zeroes it.
 */
static void qv_clean_chunk(unsigned int chunk)
{
	spin_lock(&qv_clear_lock);
	while (READ_ONCE(qv_zeroing) == chunk) {
		spin_unlock(&qv_clear_lock);
		cpu_relax();
		spin_lock(&qv_clear_lock);
	}
	if (test_bit(chunk, qv_stale)) {
		qv_zero_chunk(chunk);
		__clear_bit(chunk, qv_stale);
	}
	spin_unlock(&qv_clear_lock);
}

/*
 * The reset's share: take a stale chunk and zero it outside the lock, not
 * preempted, so that a handler waiting for this chunk waits for a 4 KiB
 * memset and nothing more.
 */
static void qv_reset_chunk(unsigned int chunk)
{
	bool stale;

	preempt_disable();
	spin_lock(&qv_clear_lock);
	stale = __test_and_clear_bit(chunk, qv_stale);
	if (stale)
		WRITE_ONCE(qv_zeroing, chunk);
	spin_unlock(&qv_clear_lock);
	if (stale) {
		qv_zero_chunk(chunk);
		spin_lock(&qv_clear_lock);
		WRITE_ONCE(qv_zeroing, QV_CHUNKS);
		spin_unlock(&qv_clear_lock);
	}
	preempt_enable();
}

/* Store a record at a lane offset that the caller has reduced to range. */
static void qv_store_locked(u32 off, const void *rec, size_t size)
{
	lockdep_assert_held(&qv_lock);
	qv_clean_chunk(off / QV_CHUNK_SIZE);
	memcpy((u8 *)qv_lane + off, rec, size);
}

/* Load a record from a lane offset that the caller has reduced to range. */
static void qv_load_locked(u32 off, void *rec, size_t size)
{
	lockdep_assert_held(&qv_lock);
	qv_clean_chunk(off / QV_CHUNK_SIZE);
	memcpy(rec, (u8 *)qv_lane + off, size);
}

/*
 * Write the identity and layout words and the boot time into a zeroed
 * control block: at load, before the device exists, or under qv_lock.
 */
static void qv_write_identity(u64 boot_ns)
{
	struct qv_control *c = qv_ctrl();

	c->magic = QV_LANE_MAGIC;
	c->abi_version = QV_ABI_VERSION;
	c->lane_size = QV_LANE_SIZE;
	c->ring_slots = QV_RING_SLOTS;
	c->off_control = QV_OFF_CONTROL;
	c->sz_control = QV_SZ_CONTROL;
	c->off_objects = QV_OFF_OBJECTS;
	c->sz_objects = QV_SZ_OBJECTS;
	c->off_msg_rings = QV_OFF_MSG_RINGS;
	c->sz_msg_rings = QV_SZ_MSG_RINGS;
	c->off_cell_state = QV_OFF_CELL_STATE;
	c->sz_cell_state = QV_SZ_CELL_STATE;
	c->off_trace = QV_OFF_TRACE;
	c->sz_trace = QV_SZ_TRACE;
	c->off_correction = QV_OFF_CORRECTION;
	c->sz_correction = QV_SZ_CORRECTION;
	c->off_accel = QV_OFF_ACCEL;
	c->sz_accel = QV_SZ_ACCEL;
	c->boot_ns = boot_ns;
}

/* Mark the whole lane stale and renew the control block at once. */
static void qv_reset_begin_locked(u64 boot_ns)
{
	lockdep_assert_held(&qv_lock);
	spin_lock(&qv_clear_lock);
	bitmap_fill(qv_stale, QV_CHUNKS);
	spin_unlock(&qv_clear_lock);
	qv_clean_chunk(QV_OFF_CONTROL / QV_CHUNK_SIZE);
	qv_write_identity(boot_ns);
}

/* Append msg at the tail of a ring; a full ring counts a drop. */
static int qv_ring_push_locked(const struct qv_ring *r, const struct qcmsg *msg)
{
	struct qv_control *c = qv_ctrl();
	u32 t = qv_ring_idx(r->tail);
	u32 next = (t + 1) & QV_RING_MASK;

	lockdep_assert_held(&qv_lock);
	if (next == qv_ring_idx(r->head)) {
		c->drop_count++;
		return -ENOSPC;
	}
	qv_store_locked(r->base + t * sizeof(*msg), msg, sizeof(*msg));
	WRITE_ONCE(*qv_ctrl_word(r->tail), next);
	if (r->counted)
		c->submit_count++;
	return 0;
}

/* Take the message at the head of a ring. */
static int qv_ring_pop_locked(const struct qv_ring *r, struct qcmsg *msg)
{
	struct qv_control *c = qv_ctrl();
	u32 h = qv_ring_idx(r->head);

	lockdep_assert_held(&qv_lock);
	if (h == qv_ring_idx(r->tail))
		return -EAGAIN;
	qv_load_locked(r->base + h * sizeof(*msg), msg, sizeof(*msg));
	WRITE_ONCE(*qv_ctrl_word(r->head), (h + 1) & QV_RING_MASK);
	if (r->counted)
		c->fetch_count++;
	return 0;
}

static int qv_push(const struct qv_ring *r, const struct qcmsg *msg)
{
	int ret;

	mutex_lock(&qv_lock);
	ret = qv_ring_push_locked(r, msg);
	mutex_unlock(&qv_lock);
	return ret;
}

/* Take a message from a ring and copy it to the caller. */
static int qv_pop_to_user(const struct qv_ring *r, void __user *uarg)
{
	struct qcmsg msg;
	int ret;

	memset(&msg, 0, sizeof(msg));
	mutex_lock(&qv_lock);
	ret = qv_ring_pop_locked(r, &msg);
	mutex_unlock(&qv_lock);
	if (ret)
		return ret;
	/* The message has left the ring even if the copy fails. */
	if (copy_to_user(uarg, &msg, sizeof(msg)))
		return -EFAULT;
	return 0;
}

/*
 * Append rec to a table. When ordinal points into rec, it is set to the
 * record's ordinal (its index + 1) before the record is stored.
 */
static int qv_table_add(const struct qv_table *t, void *rec, u32 *ordinal)
{
	u32 *count;
	u32 n;
	int ret = 0;

	mutex_lock(&qv_lock);
	count = qv_ctrl_word(t->count);
	n = READ_ONCE(*count);
	if (n >= t->cap) {
		ret = -ENOSPC;
		goto out;
	}
	if (ordinal)
		*ordinal = n + 1;
	qv_store_locked(t->base + n * t->size, rec, t->size);
	WRITE_ONCE(*count, n + 1);
out:
	mutex_unlock(&qv_lock);
	return ret;
}

/* Copy a fixed-size record from the caller into a zeroed local. */
static int qv_copy_in(void *rec, const void __user *uarg, size_t size)
{
	memset(rec, 0, size);
	if (copy_from_user(rec, uarg, size))
		return -EFAULT;
	return 0;
}

static int qv_do_get_info(void __user *uarg)
{
	struct qv_info info;

	memset(&info, 0, sizeof(info));
	info.magic = QV_LANE_MAGIC;
	info.abi_version = QV_ABI_VERSION;
	info.lane_size = QV_LANE_SIZE;
	info.ring_slots = QV_RING_SLOTS;
	info.qcmsg_size = sizeof(struct qcmsg);
	info.off_control = QV_OFF_CONTROL;
	info.off_objects = QV_OFF_OBJECTS;
	info.off_msg_rings = QV_OFF_MSG_RINGS;
	info.off_cell_state = QV_OFF_CELL_STATE;
	info.off_trace = QV_OFF_TRACE;
	info.off_correction = QV_OFF_CORRECTION;
	info.off_accel = QV_OFF_ACCEL;

	if (copy_to_user(uarg, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

static int qv_do_submit(void __user *uarg)
{
	struct qcmsg msg;
	int ret;

	if (qv_copy_in(&msg, uarg, sizeof(msg)))
		return -EFAULT;
	if (msg.version == 0)
		msg.version = QV_ABI_VERSION;
	msg.checksum = qv_checksum(&msg);

	ret = qv_push(&qv_in_ring, &msg);
	if (ret)
		return ret;
	wake_up_interruptible(&qv_waitq);
	return 0;
}

static int qv_do_fetch(void __user *uarg)
{
	return qv_pop_to_user(&qv_in_ring, uarg);
}

static int qv_do_reset(void __user *uarg)
{
	u64 boot_ns = qv_now_ns();
	unsigned int chunk;

	mutex_lock(&qv_reset_lock);
	mutex_lock(&qv_lock);
	qv_reset_begin_locked(boot_ns);
	mutex_unlock(&qv_lock);
	for (chunk = 0; chunk < QV_CHUNKS; chunk++) {
		if (chunk % QV_CHUNKS_PER_YIELD == 0)
			cond_resched();
		qv_reset_chunk(chunk);
	}
	mutex_unlock(&qv_reset_lock);
	return 0;
}

static int qv_do_get_stats(void __user *uarg)
{
	struct qv_control *c;
	struct qv_stats st;

	memset(&st, 0, sizeof(st));
	mutex_lock(&qv_lock);
	c = qv_ctrl();
	st.submit_count = READ_ONCE(c->submit_count);
	st.fetch_count = READ_ONCE(c->fetch_count);
	st.drop_count = READ_ONCE(c->drop_count);
	st.in_depth = qv_ring_depth_locked(&qv_in_ring);
	st.health = READ_ONCE(c->health);
	st.registered_cells = READ_ONCE(c->registered_cells);
	st.object_count = READ_ONCE(c->object_count);
	st.trace_count = READ_ONCE(c->trace_count);
	st.result_depth = qv_ring_depth_locked(&qv_out_ring);
	mutex_unlock(&qv_lock);

	if (copy_to_user(uarg, &st, sizeof(st)))
		return -EFAULT;
	return 0;
}

static int qv_do_register_cell(void __user *uarg)
{
	struct qv_cell_rec rec;

	if (qv_copy_in(&rec, uarg, sizeof(rec)))
		return -EFAULT;
	rec.name[sizeof(rec.name) - 1] = '\0';
	return qv_table_add(&qv_cells, &rec, NULL);
}

static int qv_do_create_object(void __user *uarg)
{
	struct qv_object_rec rec;

	if (qv_copy_in(&rec, uarg, sizeof(rec)))
		return -EFAULT;
	return qv_table_add(&qv_objects, &rec, &rec.created_counter);
}

static int qv_do_append_trace(void __user *uarg)
{
	struct qv_control *c;
	struct qv_trace_rec rec;
	u32 t;

	if (qv_copy_in(&rec, uarg, sizeof(rec)))
		return -EFAULT;
	rec.timestamp_ns = qv_now_ns();

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	t = READ_ONCE(c->trace_tail) & QV_TRACE_MASK;
	qv_store_locked(QV_OFF_TRACE + t * sizeof(rec), &rec, sizeof(rec));
	c->trace_count++;
	WRITE_ONCE(c->trace_tail, (t + 1) & QV_TRACE_MASK);
	mutex_unlock(&qv_lock);
	return 0;
}

static int qv_do_emit_result(void __user *uarg)
{
	struct qcmsg msg;

	if (qv_copy_in(&msg, uarg, sizeof(msg)))
		return -EFAULT;
	return qv_push(&qv_out_ring, &msg);
}

static int qv_do_fetch_result(void __user *uarg)
{
	return qv_pop_to_user(&qv_out_ring, uarg);
}

/* The commands, by number; each is matched on its full 32-bit value. */
struct qv_cmd {
	unsigned int cmd;
	int (*fn)(void __user *uarg);
	bool writes;		/* changes the lane: needs FMODE_WRITE */
};

static const struct qv_cmd qv_cmds[] = {
	[1] = { QV_IOC_GET_INFO, qv_do_get_info, false },
	[2] = { QV_IOC_SUBMIT, qv_do_submit, true },
	[3] = { QV_IOC_FETCH, qv_do_fetch, true },
	[4] = { QV_IOC_RESET, qv_do_reset, true },
	[5] = { QV_IOC_GET_STATS, qv_do_get_stats, false },
	[6] = { QV_IOC_REGISTER_CELL, qv_do_register_cell, true },
	[7] = { QV_IOC_CREATE_OBJECT, qv_do_create_object, true },
	[8] = { QV_IOC_APPEND_TRACE, qv_do_append_trace, true },
	[9] = { QV_IOC_EMIT_RESULT, qv_do_emit_result, true },
	[10] = { QV_IOC_FETCH_RESULT, qv_do_fetch_result, true },
};

static long qv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	unsigned int nr = _IOC_NR(cmd);
	const struct qv_cmd *c;

	if (nr >= ARRAY_SIZE(qv_cmds))
		return -ENOTTY;
	c = &qv_cmds[array_index_nospec(nr, ARRAY_SIZE(qv_cmds))];
	if (!c->fn || c->cmd != cmd)
		return -ENOTTY;
	if (c->writes && !(file->f_mode & FMODE_WRITE))
		return -EBADF;
	return c->fn((void __user *)arg);
}

static __poll_t qv_poll(struct file *file, poll_table *wait)
{
	__poll_t mask = 0;

	poll_wait(file, &qv_waitq, wait);

	mutex_lock(&qv_lock);
	if (qv_ring_depth_locked(&qv_in_ring))
		mask = EPOLLIN | EPOLLRDNORM;
	mutex_unlock(&qv_lock);
	return mask;
}

static int qv_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_end - vma->vm_start > QV_LANE_SIZE || vma->vm_pgoff != 0)
		return -EINVAL;
	if (vma->vm_flags & VM_EXEC)
		return -EPERM;
	/* mprotect() may not add PROT_EXEC later either. */
	vm_flags_clear(vma, VM_MAYEXEC);
	return remap_vmalloc_range(vma, qv_lane, 0);
}

static int qv_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int qv_release(struct inode *inode, struct file *file)
{
	return 0;
}

static const struct file_operations qv_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.poll = qv_poll,
	.unlocked_ioctl = qv_ioctl,
	.compat_ioctl = qv_ioctl,
	.mmap = qv_mmap,
	.open = qv_open,
	.release = qv_release,
};

static struct miscdevice qv_miscdev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = QV_DEV_NAME,
	.fops = &qv_fops,
	.mode = 0666,
};

static int __init qv_init(void)
{
	int ret;

	/* vmalloc_user() hands out zeroed memory. */
	qv_lane = vmalloc_user(QV_LANE_SIZE);
	if (!qv_lane)
		return -ENOMEM;
	qv_write_identity(qv_now_ns());

	ret = misc_register(&qv_miscdev);
	if (ret) {
		vfree(qv_lane);
		qv_lane = NULL;
		return ret;
	}

	pr_info("QORVANE LANE READY v0.02 dev=/dev/%s lane=%u bytes qcmsg=%zu slots=%u cells=%u objects=%u trace=%u\n",
		qv_miscdev.name, QV_LANE_SIZE, sizeof(struct qcmsg),
		QV_RING_SLOTS, QV_MAX_CELLS, QV_MAX_OBJECTS, QV_TRACE_SLOTS);
	return 0;
}

static void __exit qv_exit(void)
{
	misc_deregister(&qv_miscdev);
	vfree(qv_lane);
	qv_lane = NULL;
	pr_info("lane closed\n");
}

module_init(qv_init);
module_exit(qv_exit);

MODULE_VERSION("0.02");
MODULE_DESCRIPTION("Qorvane kernel lane: /dev/qorvane meaning plane on Orin");
MODULE_LICENSE("GPL");
