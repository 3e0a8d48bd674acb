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
 */

#include <linux/module.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/poll.h>
#include <linux/ktime.h>
#include <linux/string.h>
#include <linux/compiler.h>
#include <linux/printk.h>

#include "qorvane_uapi.h"

#define QV_DEV_NAME	"qorvane"

static void *qv_lane;
static DEFINE_MUTEX(qv_lock);
static DECLARE_WAIT_QUEUE_HEAD(qv_waitq);

/* Accessors over the lane */

static struct qv_control *qv_ctrl(void)
{
	return (struct qv_control *)((u8 *)qv_lane + QV_OFF_CONTROL);
}

static struct qcmsg *qv_in_ring(void)
{
	return (struct qcmsg *)((u8 *)qv_lane + QV_OFF_IN_RING);
}

static struct qcmsg *qv_out_ring(void)
{
	return (struct qcmsg *)((u8 *)qv_lane + QV_OFF_OUT_RING);
}

static struct qv_cell_rec *qv_cell_table(void)
{
	return (struct qv_cell_rec *)((u8 *)qv_lane + QV_OFF_CELL_STATE);
}

static struct qv_object_rec *qv_object_table(void)
{
	return (struct qv_object_rec *)((u8 *)qv_lane + QV_OFF_OBJECTS);
}

static struct qv_trace_rec *qv_trace_ring(void)
{
	return (struct qv_trace_rec *)((u8 *)qv_lane + QV_OFF_TRACE);
}

/* Ring index read back from the lane, reduced to the message ring's range. */
static u32 qv_ring_idx(const u32 *word)
{
	return READ_ONCE(*word) & QV_RING_MASK;
}

static u64 qv_now_ns(void)
{
	return ktime_to_ns(ktime_get());
}

static u32 qv_in_depth_locked(void)
{
	struct qv_control *c = qv_ctrl();

	return (READ_ONCE(c->in_tail) - READ_ONCE(c->in_head)) & QV_RING_MASK;
}

static u32 qv_out_depth_locked(void)
{
	struct qv_control *c = qv_ctrl();

	return (READ_ONCE(c->out_tail) - READ_ONCE(c->out_head)) & QV_RING_MASK;
}

/* Zero the whole lane and write the identity and layout words. */
static void qv_init_control(void)
{
	struct qv_control *c = qv_ctrl();

	memset(qv_lane, 0, QV_LANE_SIZE);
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
	c->boot_ns = qv_now_ns();
}

/*
 * Append msg at the tail of a message ring; a full ring counts a drop.
 * Called with qv_lock held.
 */
static int qv_ring_push_locked(struct qcmsg *ring, u32 *head, u32 *tail,
			       const struct qcmsg *msg)
{
	struct qv_control *c = qv_ctrl();
	u32 t = qv_ring_idx(tail);
	u32 next = (t + 1) & QV_RING_MASK;

	if (next == qv_ring_idx(head)) {
		c->drop_count++;
		return -ENOSPC;
	}
	ring[t] = *msg;
	WRITE_ONCE(*tail, next);
	return 0;
}

/* Take the message at the head of a ring. Called with qv_lock held. */
static int qv_ring_pop_locked(struct qcmsg *ring, u32 *head, u32 *tail,
			      struct qcmsg *msg)
{
	u32 h = qv_ring_idx(head);

	if (h == qv_ring_idx(tail))
		return -EAGAIN;
	*msg = ring[h];
	WRITE_ONCE(*head, (h + 1) & QV_RING_MASK);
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
	struct qv_control *c;
	struct qcmsg msg;
	int ret;

	memset(&msg, 0, sizeof(msg));
	if (copy_from_user(&msg, uarg, sizeof(msg)))
		return -EFAULT;
	if (msg.version == 0)
		msg.version = QV_ABI_VERSION;
	msg.checksum = qv_checksum(&msg);

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	ret = qv_ring_push_locked(qv_in_ring(), &c->in_head, &c->in_tail, &msg);
	if (!ret)
		c->submit_count++;
	mutex_unlock(&qv_lock);

	if (!ret)
		wake_up_interruptible(&qv_waitq);
	return ret;
}

static int qv_do_fetch(void __user *uarg)
{
	struct qv_control *c;
	struct qcmsg msg;
	int ret;

	memset(&msg, 0, sizeof(msg));
	mutex_lock(&qv_lock);
	c = qv_ctrl();
	ret = qv_ring_pop_locked(qv_in_ring(), &c->in_head, &c->in_tail, &msg);
	if (!ret)
		c->fetch_count++;
	mutex_unlock(&qv_lock);

	if (ret)
		return ret;
	/* The message has left the ring even if the copy fails. */
	if (copy_to_user(uarg, &msg, sizeof(msg)))
		return -EFAULT;
	return 0;
}

static int qv_do_reset(void)
{
	mutex_lock(&qv_lock);
	qv_init_control();
	mutex_unlock(&qv_lock);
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
	st.in_depth = qv_in_depth_locked();
	st.health = READ_ONCE(c->health);
	st.registered_cells = READ_ONCE(c->registered_cells);
	st.object_count = READ_ONCE(c->object_count);
	st.trace_count = READ_ONCE(c->trace_count);
	st.result_depth = qv_out_depth_locked();
	mutex_unlock(&qv_lock);

	if (copy_to_user(uarg, &st, sizeof(st)))
		return -EFAULT;
	return 0;
}

static int qv_do_register_cell(void __user *uarg)
{
	struct qv_control *c;
	struct qv_cell_rec rec;
	u32 n;
	int ret = 0;

	memset(&rec, 0, sizeof(rec));
	if (copy_from_user(&rec, uarg, sizeof(rec)))
		return -EFAULT;
	rec.name[sizeof(rec.name) - 1] = '\0';

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	n = READ_ONCE(c->registered_cells);
	if (n >= QV_MAX_CELLS) {
		ret = -ENOSPC;
	} else {
		qv_cell_table()[n] = rec;
		WRITE_ONCE(c->registered_cells, n + 1);
	}
	mutex_unlock(&qv_lock);
	return ret;
}

static int qv_do_create_object(void __user *uarg)
{
	struct qv_control *c;
	struct qv_object_rec rec;
	u32 n;
	int ret = 0;

	memset(&rec, 0, sizeof(rec));
	if (copy_from_user(&rec, uarg, sizeof(rec)))
		return -EFAULT;

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	n = READ_ONCE(c->object_count);
	if (n >= QV_MAX_OBJECTS) {
		ret = -ENOSPC;
	} else {
		rec.created_counter = n + 1;
		qv_object_table()[n] = rec;
		WRITE_ONCE(c->object_count, n + 1);
	}
	mutex_unlock(&qv_lock);
	return ret;
}

static int qv_do_append_trace(void __user *uarg)
{
	struct qv_control *c;
	struct qv_trace_rec rec;
	u32 t;

	memset(&rec, 0, sizeof(rec));
	if (copy_from_user(&rec, uarg, sizeof(rec)))
		return -EFAULT;
	rec.timestamp_ns = qv_now_ns();

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	t = READ_ONCE(c->trace_tail) & QV_TRACE_MASK;
	qv_trace_ring()[t] = rec;
	c->trace_count++;
	WRITE_ONCE(c->trace_tail, (t + 1) & QV_TRACE_MASK);
	mutex_unlock(&qv_lock);
	return 0;
}

static int qv_do_emit_result(void __user *uarg)
{
	struct qv_control *c;
	struct qcmsg msg;
	int ret;

	memset(&msg, 0, sizeof(msg));
	if (copy_from_user(&msg, uarg, sizeof(msg)))
		return -EFAULT;

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	ret = qv_ring_push_locked(qv_out_ring(), &c->out_head, &c->out_tail,
				  &msg);
	mutex_unlock(&qv_lock);
	return ret;
}

static int qv_do_fetch_result(void __user *uarg)
{
	struct qv_control *c;
	struct qcmsg msg;
	int ret;

	memset(&msg, 0, sizeof(msg));
	mutex_lock(&qv_lock);
	c = qv_ctrl();
	ret = qv_ring_pop_locked(qv_out_ring(), &c->out_head, &c->out_tail,
				 &msg);
	mutex_unlock(&qv_lock);

	if (ret)
		return ret;
	/* The result has left the ring even if the copy fails. */
	if (copy_to_user(uarg, &msg, sizeof(msg)))
		return -EFAULT;
	return 0;
}

static long qv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;

	switch (cmd) {
	case QV_IOC_GET_INFO:
		return qv_do_get_info(uarg);
	case QV_IOC_SUBMIT:
		return qv_do_submit(uarg);
	case QV_IOC_FETCH:
		return qv_do_fetch(uarg);
	case QV_IOC_RESET:
		return qv_do_reset();
	case QV_IOC_GET_STATS:
		return qv_do_get_stats(uarg);
	case QV_IOC_REGISTER_CELL:
		return qv_do_register_cell(uarg);
	case QV_IOC_CREATE_OBJECT:
		return qv_do_create_object(uarg);
	case QV_IOC_APPEND_TRACE:
		return qv_do_append_trace(uarg);
	case QV_IOC_EMIT_RESULT:
		return qv_do_emit_result(uarg);
	case QV_IOC_FETCH_RESULT:
		return qv_do_fetch_result(uarg);
	default:
		return -ENOTTY;
	}
}

static __poll_t qv_poll(struct file *file, poll_table *wait)
{
	struct qv_control *c;
	__poll_t mask = 0;

	poll_wait(file, &qv_waitq, wait);

	mutex_lock(&qv_lock);
	c = qv_ctrl();
	if (qv_ring_idx(&c->in_head) != qv_ring_idx(&c->in_tail))
		mask = EPOLLIN | EPOLLRDNORM;
	mutex_unlock(&qv_lock);
	return mask;
}

static int qv_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_end - vma->vm_start > QV_LANE_SIZE || vma->vm_pgoff != 0)
		return -EINVAL;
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

	qv_lane = vmalloc_user(QV_LANE_SIZE);
	if (!qv_lane)
		return -ENOMEM;
	qv_init_control();

	ret = misc_register(&qv_miscdev);
	if (ret) {
		vfree(qv_lane);
		qv_lane = NULL;
		return ret;
	}

	pr_info("qorvane: QORVANE LANE READY v0.02 dev=/dev/%s lane=%u bytes qcmsg=%zu slots=%u cells=%u objects=%u trace=%u\n",
		qv_miscdev.name, QV_LANE_SIZE, sizeof(struct qcmsg),
		QV_RING_SLOTS, QV_MAX_CELLS, QV_MAX_OBJECTS, QV_TRACE_SLOTS);
	return 0;
}

static void __exit qv_exit(void)
{
	misc_deregister(&qv_miscdev);
	if (qv_lane) {
		vfree(qv_lane);
		qv_lane = NULL;
	}
	pr_info("qorvane: lane closed\n");
}

module_init(qv_init);
module_exit(qv_exit);

MODULE_VERSION("0.02");
MODULE_DESCRIPTION("Qorvane kernel lane: /dev/qorvane meaning plane on Orin");
MODULE_LICENSE("GPL");
