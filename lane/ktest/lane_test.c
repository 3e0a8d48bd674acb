/*
 * lane_test.c - tests of the lane driver built in user space over the
 * kernel shim (driver.c + kshim/).
 *
 * Each test that needs a device gets a freshly loaded module and a mapping
 * of the whole lane, the same view a process has after open() and mmap().
 * After every test the module is unloaded and the shim must report no lock
 * discipline violation, no leaked lane and no registered device.
 */
#include <pthread.h>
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

/* Provided by the driver build (driver.c and the module.h shim). */
extern int (*kshim_module_init)(void);
extern void (*kshim_module_exit)(void);
extern const char kshim_module_version[];
extern const char kshim_module_description[];
extern const char kshim_module_license[];
void *ktest_lane(void);
wait_queue_head_t *ktest_waitq(void);
int ktest_lock_held(void);

/* ---- harness ---------------------------------------------------------- */

static int failures;

static void fail_at(const char *file, int line, const char *what)
{
	failures++;
	fprintf(stderr, "  %s:%d: %s\n", file, line, what);
}

static void fail_eq(const char *file, int line, const char *a, const char *b,
		    unsigned long long va, unsigned long long vb)
{
	failures++;
	fprintf(stderr, "  %s:%d: %s == %s: 0x%llx (%lld) != 0x%llx (%lld)\n",
		file, line, a, b, va, (long long)va, vb, (long long)vb);
}

#define CHECK(c) \
	do { if (!(c)) fail_at(__FILE__, __LINE__, #c); } while (0)
#define CHECK_EQ(a, b) \
	do { \
		unsigned long long a_ = (unsigned long long)(a); \
		unsigned long long b_ = (unsigned long long)(b); \
		if (a_ != b_) \
			fail_eq(__FILE__, __LINE__, #a, #b, a_, b_); \
	} while (0)

/* ---- device access, as a process sees it ------------------------------ */

#define MIB			(1024UL * 1024UL)
#define LOAD_CLOCK_NS		1000
#define READY_LINE \
	"<6>qorvane: QORVANE LANE READY v0.02 dev=/dev/qorvane " \
	"lane=16777216 bytes qcmsg=64 slots=1024 cells=32768 " \
	"objects=131072 trace=65536\n"
#define CLOSED_LINE		"<6>qorvane: lane closed\n"

static const struct file_operations *fops;
static struct file filp;
static u8 *lane;			/* the whole lane, mapped */
static struct qv_control *ctl;

static long ioc(unsigned int cmd, const void *arg)
{
	long ret = fops->unlocked_ioctl(&filp, cmd, (unsigned long)(uintptr_t)arg);

	CHECK_EQ(kshim_locks_held(), 0);
	return ret;
}

static __poll_t do_poll(poll_table *pt)
{
	__poll_t mask = fops->poll(&filp, pt);

	CHECK_EQ(kshim_locks_held(), 0);
	return mask;
}

static int do_mmap(unsigned long len, unsigned long pgoff)
{
	struct vm_area_struct vma = {
		.vm_start = 0x7f0000000000UL,
		.vm_end = 0x7f0000000000UL + len,
		.vm_pgoff = pgoff,
	};

	return fops->mmap(&filp, &vma);
}

static int load(void)
{
	const struct miscdevice *misc;
	int ret;

	kshim_reset();
	ktest_waitq()->wakes = 0;	/* a fresh module has a fresh queue */
	kshim.clock_ns = LOAD_CLOCK_NS;
	ret = kshim_module_init();
	if (ret)
		return ret;
	misc = kshim.misc;
	fops = misc->fops;
	CHECK_EQ(do_mmap(QV_LANE_SIZE, 0), 0);
	lane = kshim.remap_addr;
	ctl = (struct qv_control *)lane;
	return 0;
}

static void unload(void)
{
	kshim_module_exit();
	lane = NULL;
	ctl = NULL;
	fops = NULL;
}

static struct qv_stats stats(void)
{
	struct qv_stats st;

	memset(&st, 0xEE, sizeof(st));
	CHECK_EQ(ioc(QV_IOC_GET_STATS, &st), 0);
	return st;
}

/* A message whose every byte differs from its neighbours. */
static struct qcmsg pattern_msg(u8 seed)
{
	struct qcmsg m;
	u8 *p = (u8 *)&m;
	size_t i;

	for (i = 0; i < sizeof(m); i++)
		p[i] = (u8)(seed + 7 * i + 1);
	return m;
}

static bool region_is_zero(size_t off, size_t len)
{
	size_t i;

	for (i = 0; i < len; i++)
		if (lane[off + i])
			return false;
	return true;
}

static u8 *snapshot_lane(void)
{
	u8 *copy = malloc(QV_LANE_SIZE);

	if (copy)
		memcpy(copy, lane, QV_LANE_SIZE);
	return copy;
}

/* The lane as it must be right after initialisation at time boot_ns. */
static void check_fresh_lane(u64 boot_ns)
{
	static const struct {
		size_t off;
		u32 val;
	} words[] = {
		{ offsetof(struct qv_control, magic), QV_LANE_MAGIC },
		{ offsetof(struct qv_control, abi_version), 2 },
		{ offsetof(struct qv_control, lane_size), 16777216 },
		{ offsetof(struct qv_control, ring_slots), 1024 },
		{ offsetof(struct qv_control, off_control), 0x000000 },
		{ offsetof(struct qv_control, sz_control), 0x010000 },
		{ offsetof(struct qv_control, off_objects), 0x010000 },
		{ offsetof(struct qv_control, sz_objects), 0x400000 },
		{ offsetof(struct qv_control, off_msg_rings), 0x410000 },
		{ offsetof(struct qv_control, sz_msg_rings), 0x200000 },
		{ offsetof(struct qv_control, off_cell_state), 0x610000 },
		{ offsetof(struct qv_control, sz_cell_state), 0x100000 },
		{ offsetof(struct qv_control, off_trace), 0x710000 },
		{ offsetof(struct qv_control, sz_trace), 0x400000 },
		{ offsetof(struct qv_control, off_correction), 0xB10000 },
		{ offsetof(struct qv_control, sz_correction), 0x200000 },
		{ offsetof(struct qv_control, off_accel), 0xD10000 },
		{ offsetof(struct qv_control, sz_accel), 0x2F0000 },
	};
	static const u8 magic_bytes[4] = { 0x4E, 0x4C, 0x56, 0x51 };
	size_t i, after_boot = offsetof(struct qv_control, boot_ns) + 8;

	for (i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
		u32 v;

		memcpy(&v, lane + words[i].off, 4);
		if (v != words[i].val)
			fprintf(stderr, "  control word at %zu\n", words[i].off);
		CHECK_EQ(v, words[i].val);
	}
	CHECK(memcmp(lane, magic_bytes, 4) == 0);
	CHECK_EQ(ctl->boot_ns, boot_ns);
	/* indices, counters and health between the layout words and boot_ns */
	CHECK(region_is_zero(offsetof(struct qv_control, in_head),
			     offsetof(struct qv_control, boot_ns) -
			     offsetof(struct qv_control, in_head)));
	/* everything after boot_ns: rest of the control block, every region */
	CHECK(region_is_zero(after_boot, QV_LANE_SIZE - after_boot));
}

/* ---- tests that load the module themselves ---------------------------- */

static void test_load_and_unload(void)
{
	const struct miscdevice *misc;
	struct inode ino;

	CHECK_EQ(load(), 0);
	CHECK(strcmp(kshim.log, READY_LINE) == 0);
	CHECK_EQ(kshim.log_lines, 1);

	misc = kshim.misc;
	CHECK(misc != NULL);
	CHECK_EQ(misc->minor, MISC_DYNAMIC_MINOR);
	CHECK(strcmp(misc->name, "qorvane") == 0);
	CHECK_EQ(misc->mode, 0666);
	CHECK(fops->owner == THIS_MODULE);
	CHECK(fops->llseek == noop_llseek);
	CHECK(fops->compat_ioctl == fops->unlocked_ioctl);
	CHECK(fops->read == NULL && fops->write == NULL);
	CHECK_EQ(fops->open(&ino, &filp), 0);
	CHECK_EQ(fops->release(&ino, &filp), 0);
	CHECK(strcmp(kshim_module_version, "0.02") == 0);
	CHECK(strcmp(kshim_module_description,
		     "Qorvane kernel lane: /dev/qorvane meaning plane on Orin") == 0);
	CHECK(strcmp(kshim_module_license, "GPL") == 0);
	CHECK_EQ(kshim.vmalloc_size, QV_LANE_SIZE);
	CHECK(lane == ktest_lane());

	unload();
	CHECK(strcmp(kshim.log, READY_LINE CLOSED_LINE) == 0);
	CHECK_EQ(kshim.log_lines, 2);
	CHECK(kshim.misc == NULL);
	CHECK_EQ(kshim.vmalloc_live, 0);
	CHECK(ktest_lane() == NULL);
}

static void test_load_failures(void)
{
	static const struct {
		const char *name;
		bool fail_vmalloc;
		int misc_error;
		int expect;
	} cases[] = {
		{ "lane allocation fails", true, 0, -ENOMEM },
		{ "registration busy", false, -EBUSY, -EBUSY },
		{ "registration out of memory", false, -ENOMEM, -ENOMEM },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int before = failures;

		kshim_reset();
		kshim.fail_vmalloc = cases[i].fail_vmalloc;
		kshim.misc_register_error = cases[i].misc_error;
		CHECK_EQ(kshim_module_init(), cases[i].expect);
		CHECK_EQ(kshim.log_len, 0);
		CHECK(kshim.misc == NULL);
		CHECK_EQ(kshim.vmalloc_live, 0);
		CHECK(ktest_lane() == NULL);
		CHECK_EQ(kshim.lock_violations, 0);
		/* nothing is left behind that would stop a later load */
		CHECK_EQ(load(), 0);
		unload();
		CHECK_EQ(kshim.lock_violations, 0);
		CHECK_EQ(kshim.vmalloc_live, 0);
		if (failures != before)
			fprintf(stderr, "  in case: %s\n", cases[i].name);
	}
}

static void test_checksum(void)
{
	u8 buf[1 + sizeof(struct qcmsg)];
	struct qcmsg m, z;
	u32 base;
	size_t i;

	memset(&z, 0, sizeof(z));
	z.version = 2;
	CHECK_EQ(qv_checksum(&z), 0x2985AD9Eu);

	/* any alignment gives the same value */
	memcpy(buf + 1, &z, sizeof(z));
	CHECK_EQ(qv_checksum(buf + 1), 0x2985AD9Eu);

	m = pattern_msg(3);
	base = qv_checksum(&m);
	for (i = 0; i < sizeof(m); i++) {
		struct qcmsg t = m;

		((u8 *)&t)[i] ^= 0x01;
		if (i < 60)
			CHECK(qv_checksum(&t) != base);
		else
			CHECK_EQ(qv_checksum(&t), base);
	}
}

/* ---- tests on a loaded device ----------------------------------------- */

static void test_state_after_load(void)
{
	struct qv_stats st = stats(), zero;
	struct qcmsg m;
	poll_table pt = { 0 };

	memset(&zero, 0, sizeof(zero));
	CHECK(memcmp(&st, &zero, sizeof(st)) == 0);
	CHECK_EQ(ioc(QV_IOC_FETCH, &m), -EAGAIN);
	CHECK_EQ(ioc(QV_IOC_FETCH_RESULT, &m), -EAGAIN);
	CHECK_EQ(do_poll(&pt), 0);
	check_fresh_lane(LOAD_CLOCK_NS);
}

static void test_get_info(void)
{
	const struct qv_info want = {
		.magic = 0x51564C4E, .abi_version = 2, .lane_size = 16777216,
		.ring_slots = 1024, .qcmsg_size = 64, .off_control = 0,
		.off_objects = 0x010000, .off_msg_rings = 0x410000,
		.off_cell_state = 0x610000, .off_trace = 0x710000,
		.off_correction = 0xB10000, .off_accel = 0xD10000,
	};
	struct qv_info info;
	int round;

	for (round = 0; round < 2; round++) {
		memset(&info, 0xEE, sizeof(info));
		CHECK_EQ(ioc(QV_IOC_GET_INFO, &info), 0);
		CHECK(memcmp(&info, &want, sizeof(want)) == 0);
		/* a process scribbles over the control block: no effect */
		memset(ctl, 0xA5, sizeof(*ctl));
	}
}

static void test_submit_until_full(void)
{
	struct qcmsg m = pattern_msg(1), out;
	struct qv_stats st;
	int i, refused = 0;

	for (i = 0; i < 1023; i++)
		refused += ioc(QV_IOC_SUBMIT, &m) != 0;
	CHECK_EQ(refused, 0);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	st = stats();
	CHECK_EQ(st.submit_count, 1023);
	CHECK_EQ(st.drop_count, 1);
	CHECK_EQ(st.in_depth, 1023);
	CHECK_EQ(st.result_depth, 0);

	/* one fetch lets exactly one more in */
	CHECK_EQ(ioc(QV_IOC_FETCH, &out), 0);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	st = stats();
	CHECK_EQ(st.submit_count, 1024);
	CHECK_EQ(st.fetch_count, 1);
	CHECK_EQ(st.drop_count, 2);
	CHECK_EQ(st.in_depth, 1023);
	CHECK_EQ(ctl->in_head, 1);
	CHECK_EQ(ctl->in_tail, 0);
}

static void test_submit_fetch_round_trip(void)
{
	static const struct {
		u16 version_in;
		u32 checksum_in;
		u16 version_out;
	} cases[] = {
		{ 0, 0xDEADBEEF, 2 },	/* version 0 becomes 2 */
		{ 2, 0, 2 },
		{ 7, 0x2985AD9E, 7 },	/* other versions are carried */
		{ 0xFFFF, 0xFFFFFFFF, 0xFFFF },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct qcmsg in = pattern_msg((u8)(17 * i)), sent, want, got;
		u32 slot = ctl->in_tail;

		in.version = cases[i].version_in;
		in.checksum = cases[i].checksum_in;
		sent = in;
		want = in;
		want.version = cases[i].version_out;
		want.checksum = qv_checksum(&want);

		CHECK_EQ(ioc(QV_IOC_SUBMIT, &in), 0);
		CHECK(memcmp(&in, &sent, sizeof(in)) == 0);
		CHECK(memcmp(lane + QV_OFF_IN_RING + 64 * slot, &want, 64) == 0);
		memset(&got, 0xCC, sizeof(got));
		CHECK_EQ(ioc(QV_IOC_FETCH, &got), 0);
		CHECK(memcmp(&got, &want, sizeof(got)) == 0);
	}

	/* the all-zero message */
	{
		struct qcmsg zero, got;

		memset(&zero, 0, sizeof(zero));
		CHECK_EQ(ioc(QV_IOC_SUBMIT, &zero), 0);
		CHECK_EQ(ioc(QV_IOC_FETCH, &got), 0);
		CHECK_EQ(got.version, 2);
		CHECK_EQ(got.checksum, 0x2985AD9Eu);
		CHECK_EQ(ioc(QV_IOC_FETCH, &got), -EAGAIN);
	}
	CHECK_EQ(stats().fetch_count, 5);
}

static void test_results_ring(void)
{
	struct qcmsg in = pattern_msg(9), got;
	struct qv_stats st;
	int i, refused = 0;

	/* stored exactly as given: no version default, no checksum */
	in.version = 0;
	in.checksum = 0x12345678;
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &in), 0);
	st = stats();
	CHECK_EQ(st.result_depth, 1);
	CHECK_EQ(st.in_depth, 0);
	CHECK_EQ(st.submit_count + st.fetch_count + st.drop_count, 0);
	CHECK(memcmp(lane + QV_OFF_OUT_RING, &in, 64) == 0);
	memset(&got, 0xCC, sizeof(got));
	CHECK_EQ(ioc(QV_IOC_FETCH_RESULT, &got), 0);
	CHECK(memcmp(&got, &in, sizeof(in)) == 0);
	CHECK_EQ(ioc(QV_IOC_FETCH_RESULT, &got), -EAGAIN);

	for (i = 0; i < 1023; i++)
		refused += ioc(QV_IOC_EMIT_RESULT, &in) != 0;
	CHECK_EQ(refused, 0);
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &in), -ENOSPC);
	st = stats();
	CHECK_EQ(st.result_depth, 1023);
	CHECK_EQ(st.drop_count, 1);	/* one drop counter for both rings */
	CHECK_EQ(st.submit_count + st.fetch_count, 0);
	CHECK_EQ(ioc(QV_IOC_FETCH_RESULT, &got), 0);
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &in), 0);
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &in), -ENOSPC);
	CHECK_EQ(stats().drop_count, 2);
	CHECK_EQ(ktest_waitq()->wakes, 0);
}

static void test_poll_and_wake(void)
{
	struct qcmsg m = pattern_msg(5);
	poll_table pt = { 0 };
	int i;

	CHECK_EQ(do_poll(&pt), 0);
	CHECK(pt.queue == ktest_waitq());
	CHECK_EQ(pt.calls, 1);

	/* the out ring never makes the device readable or wakes anyone */
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &m), 0);
	CHECK_EQ(do_poll(&pt), 0);
	CHECK_EQ(ktest_waitq()->wakes, 0);

	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ktest_waitq()->wakes, 1);
	CHECK_EQ(do_poll(&pt), EPOLLIN | EPOLLRDNORM);
	CHECK_EQ(do_poll(&pt), 0x41);
	CHECK_EQ(pt.calls, 4);		/* registered on every call */
	CHECK_EQ(do_poll(NULL), 0x41);

	CHECK_EQ(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_EQ(do_poll(&pt), 0);

	/* only accepted submits wake */
	for (i = 0; i < 1023; i++)
		ioc(QV_IOC_SUBMIT, &m);
	CHECK_EQ(ktest_waitq()->wakes, 1024);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, KSHIM_BAD_PTR), -EFAULT);
	CHECK_EQ(ioc(QV_IOC_RESET, NULL), 0);
	CHECK_EQ(ktest_waitq()->wakes, 1024);
	CHECK_EQ(do_poll(&pt), 0);
}

static void test_cell_table(void)
{
	struct qv_cell_rec rec, sent, *table;
	int i, refused = 0;

	table = (struct qv_cell_rec *)(lane + QV_OFF_CELL_STATE);
	rec.cell_id = 0x1234;
	rec.cell_type = 0x5678;
	rec.flags = 0x9ABCDEF0;
	memset(rec.name, 'n', sizeof(rec.name));	/* 24 bytes, no NUL */
	sent = rec;
	CHECK_EQ(ioc(QV_IOC_REGISTER_CELL, &rec), 0);
	CHECK(memcmp(&rec, &sent, sizeof(rec)) == 0);
	CHECK_EQ(table[0].cell_id, 0x1234);
	CHECK_EQ(table[0].cell_type, 0x5678);
	CHECK_EQ(table[0].flags, 0x9ABCDEF0);
	CHECK(memcmp(table[0].name, sent.name, 23) == 0);
	CHECK_EQ(table[0].name[23], 0);
	CHECK_EQ(ctl->registered_cells, 1);

	/* the same id may be registered again; the table fills upwards */
	for (i = 1; i < 32768; i++) {
		rec.cell_id = (u16)i;
		refused += ioc(QV_IOC_REGISTER_CELL, &rec) != 0;
	}
	CHECK_EQ(refused, 0);
	CHECK_EQ(table[32767].cell_id, 32767);
	CHECK_EQ(ioc(QV_IOC_REGISTER_CELL, &rec), -ENOSPC);
	CHECK_EQ(stats().registered_cells, 32768);
	CHECK_EQ(stats().drop_count, 0);
	/* the trace region right after the table is untouched */
	CHECK(region_is_zero(QV_OFF_TRACE, 64));
}

static void test_object_table(void)
{
	struct qv_object_rec rec, *table;
	int i, refused = 0;

	table = (struct qv_object_rec *)(lane + QV_OFF_OBJECTS);
	rec.object_id = 0xAAAA;
	rec.flags = 0xBBBB;
	rec.size = 0xCCCCCCCC;
	rec.hash_lo = 0x1111111122222222ULL;
	rec.hash_hi = 0x3333333344444444ULL;
	rec.created_counter = 0xFFFFFFFF;	/* ignored */
	rec.reserved = 0x55555555;
	CHECK_EQ(ioc(QV_IOC_CREATE_OBJECT, &rec), 0);
	CHECK_EQ(rec.created_counter, 0xFFFFFFFF);	/* nothing copied back */
	CHECK_EQ(table[0].created_counter, 1);
	CHECK_EQ(table[0].object_id, 0xAAAA);
	CHECK_EQ(table[0].flags, 0xBBBB);
	CHECK_EQ(table[0].size, 0xCCCCCCCC);
	CHECK_EQ(table[0].hash_lo, 0x1111111122222222ULL);
	CHECK_EQ(table[0].hash_hi, 0x3333333344444444ULL);
	CHECK_EQ(table[0].reserved, 0x55555555);

	for (i = 1; i < 131072; i++)
		refused += ioc(QV_IOC_CREATE_OBJECT, &rec) != 0;
	CHECK_EQ(refused, 0);
	CHECK_EQ(table[1].created_counter, 2);
	CHECK_EQ(table[131071].created_counter, 131072);
	CHECK_EQ(ioc(QV_IOC_CREATE_OBJECT, &rec), -ENOSPC);
	CHECK_EQ(stats().object_count, 131072);
	CHECK_EQ(stats().drop_count, 0);
	CHECK(region_is_zero(QV_OFF_IN_RING, 64));
}

static void test_trace_ring(void)
{
	struct qv_trace_rec rec, *ring;
	u32 i, refused = 0;

	ring = (struct qv_trace_rec *)(lane + QV_OFF_TRACE);
	memset(&rec, 0x3C, sizeof(rec));
	rec.counter = 0;
	rec.timestamp_ns = 999;		/* replaced by the driver's clock */
	kshim.clock_ns = 5000;
	CHECK_EQ(ioc(QV_IOC_APPEND_TRACE, &rec), 0);
	CHECK_EQ(ring[0].timestamp_ns, 5000);
	CHECK_EQ(ring[0].path[15], 0x3C);
	CHECK_EQ(ring[0].reserved[17], 0x3C);
	CHECK_EQ(ring[0].path_len, 0x3C);
	CHECK_EQ(ctl->trace_tail, 1);
	CHECK_EQ(ctl->trace_count, 1);

	kshim.clock_ns = 6000;
	for (i = 1; i <= 65536; i++) {
		rec.counter = i;
		refused += ioc(QV_IOC_APPEND_TRACE, &rec) != 0;
	}
	CHECK_EQ(refused, 0);
	CHECK_EQ(kshim.clock_reads_locked, 0);	/* stamped before locking */
	CHECK_EQ(ctl->trace_count, 65537);
	CHECK_EQ(ctl->trace_tail, 1);
	CHECK_EQ(ring[0].counter, 65536);	/* newest overwrote oldest */
	CHECK_EQ(ring[0].timestamp_ns, 6000);
	CHECK_EQ(ring[1].counter, 1);
	CHECK_EQ(stats().trace_count, 65537);
	CHECK(region_is_zero(QV_OFF_CORRECTION, 64));
}

static void test_reset(void)
{
	struct qcmsg m = pattern_msg(2);
	struct qv_cell_rec cell;
	struct qv_object_rec obj;
	struct qv_trace_rec tr;
	struct qv_stats st, zero;

	memset(&cell, 1, sizeof(cell));
	memset(&obj, 2, sizeof(obj));
	memset(&tr, 3, sizeof(tr));
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &m), 0);
	CHECK_EQ(ioc(QV_IOC_REGISTER_CELL, &cell), 0);
	CHECK_EQ(ioc(QV_IOC_CREATE_OBJECT, &obj), 0);
	CHECK_EQ(ioc(QV_IOC_APPEND_TRACE, &tr), 0);
	/* what processes write themselves */
	ctl->health = 7;
	memset(lane + sizeof(*ctl), 0x11, QV_SZ_CONTROL - sizeof(*ctl));
	memset(lane + 0x430000, 0x22, 0x1000);
	memset(lane + QV_OFF_CORRECTION, 0x5A, QV_SZ_CORRECTION);
	memset(lane + QV_OFF_ACCEL, 0xA5, QV_SZ_ACCEL);

	kshim.clock_ns = 777777;
	CHECK_EQ(ioc(QV_IOC_RESET, KSHIM_BAD_PTR), 0);	/* arg unused */
	check_fresh_lane(777777);
	st = stats();
	memset(&zero, 0, sizeof(zero));
	CHECK(memcmp(&st, &zero, sizeof(st)) == 0);
	CHECK_EQ(ioc(QV_IOC_FETCH, &m), -EAGAIN);
}

static void test_mmap(void)
{
	static const struct {
		unsigned long len;
		unsigned long pgoff;
		int expect;
	} cases[] = {
		{ 16 * MIB, 0, 0 },
		{ PAGE_SIZE, 0, 0 },
		{ 16 * MIB + PAGE_SIZE, 0, -EINVAL },
		{ 16 * MIB + 1, 0, -EINVAL },
		{ PAGE_SIZE, 1, -EINVAL },
		{ 16 * MIB, 1, -EINVAL },
		{ PAGE_SIZE, 4096, -EINVAL },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int calls = kshim.remap_calls;

		kshim.remap_addr = NULL;
		kshim.remap_pgoff = 99;
		CHECK_EQ(do_mmap(cases[i].len, cases[i].pgoff),
			 cases[i].expect);
		if (cases[i].expect == 0) {
			CHECK_EQ(kshim.remap_calls, calls + 1);
			CHECK(kshim.remap_addr == ktest_lane());
			CHECK_EQ(kshim.remap_pgoff, 0);
		} else {
			CHECK_EQ(kshim.remap_calls, calls);
		}
	}
	/* a one-page mapping shows the control block */
	CHECK_EQ(((struct qv_control *)ktest_lane())->magic, QV_LANE_MAGIC);
}

static void test_unknown_commands(void)
{
	static const unsigned int cmds[] = {
		_IO('Q', 11),
		_IOR('Q', 11, struct qcmsg),
		_IOW('Q', 11, struct qcmsg),
		_IO('Q', 0),
		_IOW('Q', 1, struct qv_info),		/* wrong direction */
		_IOR('Q', 1, struct qcmsg),		/* wrong size */
		_IOR('Q', 2, struct qcmsg),
		_IOWR('Q', 2, struct qcmsg),
		_IOW('Q', 2, struct qv_cell_rec),
		_IOW('Q', 4, int),
		_IOR('Q', 4, struct qv_stats),
		_IOW('Q', 5, struct qv_stats),
		_IOR('Q', 10, struct qv_trace_rec) | 0x40000000u,
		_IOW('R', 2, struct qcmsg),		/* wrong type */
		0x0000510B, 0x00000002, 0, 0xFFFFFFFF,
	};
	struct qcmsg arg = pattern_msg(4);
	struct qv_control before;
	size_t i;

	for (i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		memcpy(&before, ctl, sizeof(before));
		CHECK_EQ(ioc(cmds[i], &arg), -ENOTTY);
		CHECK_EQ(fops->compat_ioctl(&filp, cmds[i],
					    (unsigned long)(uintptr_t)&arg),
			 -ENOTTY);
		CHECK(memcmp(&before, ctl, sizeof(before)) == 0);
	}
	CHECK_EQ(kshim.copies, 0);
	CHECK_EQ(ioc(0x0000510B, NULL), -ENOTTY);
}

/* Queue one message in each ring so that fetches have something to take. */
static void queue_one_each(void)
{
	struct qcmsg m = pattern_msg(8);

	CHECK_EQ(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ioc(QV_IOC_EMIT_RESULT, &m), 0);
}

static void test_bad_pointer(void)
{
	static const struct {
		unsigned int cmd;
		bool consumes;		/* a fetch takes the message anyway */
	} cases[] = {
		{ QV_IOC_GET_INFO, false },
		{ QV_IOC_SUBMIT, false },
		{ QV_IOC_FETCH, true },
		{ QV_IOC_GET_STATS, false },
		{ QV_IOC_REGISTER_CELL, false },
		{ QV_IOC_CREATE_OBJECT, false },
		{ QV_IOC_APPEND_TRACE, false },
		{ QV_IOC_EMIT_RESULT, false },
		{ QV_IOC_FETCH_RESULT, true },
	};
	void *const ptrs[] = { KSHIM_BAD_PTR, NULL };
	size_t i, p;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		for (p = 0; p < 2; p++) {
			unsigned int cmd = cases[i].cmd;
			u8 *before;
			struct qv_stats st;

			CHECK_EQ(ioc(QV_IOC_RESET, NULL), 0);
			queue_one_each();
			before = snapshot_lane();
			CHECK(before != NULL);
			CHECK_EQ(ioc(cmd, ptrs[p]), -EFAULT);
			if (!cases[i].consumes) {
				CHECK(memcmp(before, lane, QV_LANE_SIZE) == 0);
				free(before);
				continue;
			}
			free(before);
			st = stats();
			if (cmd == QV_IOC_FETCH) {
				CHECK_EQ(st.in_depth, 0);
				CHECK_EQ(st.fetch_count, 1);
				CHECK_EQ(st.result_depth, 1);
			} else {
				CHECK_EQ(st.result_depth, 0);
				CHECK_EQ(st.in_depth, 1);
				CHECK_EQ(st.fetch_count, 0);
			}
		}
	}
}

/*
 * A process may write anything into the control block. Ring indices are
 * reduced to their ring on every use and counts at or past capacity mean
 * "full"; the driver writes back only in-range values.
 */
#define CTL(f)	offsetof(struct qv_control, f)
#define POLL	0u	/* pseudo command: call poll() */

static void test_hostile_control_block(void)
{
	static const struct {
		const char *name;
		struct { size_t off; u32 val; } set[2];
		unsigned int cmd;
		long expect;
		size_t check_off;	/* u32 in the control block ... */
		u32 check_val;		/* ... must read this afterwards */
		size_t slot;		/* lane offset the record must land at */
	} cases[] = {
		{ "in_tail far out", { { CTL(in_tail), 0xFFFF0405 } },
		  QV_IOC_SUBMIT, 0, CTL(in_tail), 6, QV_OFF_IN_RING + 5 * 64 },
		{ "in ring full after masking",
		  { { CTL(in_tail), 0x405 }, { CTL(in_head), 0xFFFFF806 } },
		  QV_IOC_SUBMIT, -ENOSPC, CTL(drop_count), 1, 0 },
		{ "in_head far out", { { CTL(in_head), 0xDEADBEEF } },
		  QV_IOC_FETCH, 0, CTL(in_head), (0xDEADBEEF & 1023) + 1, 0 },
		{ "in ring empty after masking",
		  { { CTL(in_head), 0x400 }, { CTL(in_tail), 0x800 } },
		  QV_IOC_FETCH, -EAGAIN, CTL(fetch_count), 0, 0 },
		{ "poll masks in_head", { { CTL(in_head), 0x400 } },
		  POLL, 0, CTL(in_head), 0x400, 0 },
		{ "poll masks in_tail", { { CTL(in_tail), 0xFFFFFC00 } },
		  POLL, 0, CTL(in_tail), 0xFFFFFC00, 0 },
		{ "out_tail far out", { { CTL(out_tail), 0x80000003 } },
		  QV_IOC_EMIT_RESULT, 0, CTL(out_tail), 4,
		  QV_OFF_OUT_RING + 3 * 64 },
		{ "out ring full after masking",
		  { { CTL(out_head), 5 }, { CTL(out_tail), 0x1004 } },
		  QV_IOC_EMIT_RESULT, -ENOSPC, CTL(drop_count), 1, 0 },
		{ "out_head far out", { { CTL(out_head), 0xFFFFFFFF } },
		  QV_IOC_FETCH_RESULT, 0, CTL(out_head), 0, 0 },
		{ "trace_tail all ones", { { CTL(trace_tail), 0xFFFFFFFF } },
		  QV_IOC_APPEND_TRACE, 0, CTL(trace_tail), 0,
		  QV_OFF_TRACE + 65535 * 64 },
		{ "trace_tail past ring", { { CTL(trace_tail), 0x12345 } },
		  QV_IOC_APPEND_TRACE, 0, CTL(trace_tail), 0x2346,
		  QV_OFF_TRACE + 0x2345 * 64 },
		{ "registered_cells all ones",
		  { { CTL(registered_cells), 0xFFFFFFFF } },
		  QV_IOC_REGISTER_CELL, -ENOSPC, CTL(registered_cells),
		  0xFFFFFFFF, 0 },
		{ "registered_cells at capacity",
		  { { CTL(registered_cells), 32768 } },
		  QV_IOC_REGISTER_CELL, -ENOSPC, CTL(drop_count), 0, 0 },
		{ "registered_cells one below capacity",
		  { { CTL(registered_cells), 32767 } },
		  QV_IOC_REGISTER_CELL, 0, CTL(registered_cells), 32768,
		  QV_OFF_CELL_STATE + 32767 * 32 },
		{ "object_count sign bit", { { CTL(object_count), 0x80000000 } },
		  QV_IOC_CREATE_OBJECT, -ENOSPC, CTL(object_count),
		  0x80000000, 0 },
		{ "object_count one below capacity",
		  { { CTL(object_count), 131071 } },
		  QV_IOC_CREATE_OBJECT, 0, CTL(object_count), 131072,
		  QV_OFF_OBJECTS + 131071 * 32 },
	};
	u8 arg[64];
	size_t i, k;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int before = failures;
		long ret;
		u32 v;

		CHECK_EQ(ioc(QV_IOC_RESET, NULL), 0);
		for (k = 0; k < 2; k++)
			if (cases[i].set[k].off)
				memcpy(lane + cases[i].set[k].off,
				       &cases[i].set[k].val, 4);
		memset(arg, 0x5C, sizeof(arg));
		if (cases[i].cmd == POLL)
			ret = (long)do_poll(NULL);
		else
			ret = ioc(cases[i].cmd, arg);
		CHECK_EQ(ret, cases[i].expect);
		memcpy(&v, lane + cases[i].check_off, 4);
		CHECK_EQ(v, cases[i].check_val);
		/* byte 2 of every record type is carried unchanged */
		if (cases[i].slot)
			CHECK_EQ(lane[cases[i].slot + 2], 0x5C);
		if (failures != before)
			fprintf(stderr, "  in case: %s\n", cases[i].name);
	}
}

/* Every command against control blocks full of extreme values. */
static void test_hostile_sweep(void)
{
	static const u32 values[] = {
		0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 1024, 1023, 65536,
		32768, 131072, 0x00010400,
	};
	static const unsigned int cmds[] = {
		QV_IOC_SUBMIT, QV_IOC_FETCH, QV_IOC_GET_STATS,
		QV_IOC_REGISTER_CELL, QV_IOC_CREATE_OBJECT,
		QV_IOC_APPEND_TRACE, QV_IOC_EMIT_RESULT, QV_IOC_FETCH_RESULT,
		QV_IOC_GET_INFO,
	};
	u8 arg[64];
	size_t v, c;

	for (v = 0; v < sizeof(values) / sizeof(values[0]); v++) {
		for (c = 0; c < sizeof(cmds) / sizeof(cmds[0]); c++) {
			struct qv_stats st;
			long ret;

			ctl->in_head = values[v];
			ctl->in_tail = ~values[v];
			ctl->out_head = values[v] >> 1;
			ctl->out_tail = values[v];
			ctl->registered_cells = values[v];
			ctl->object_count = values[v];
			ctl->trace_tail = values[v];
			memset(arg, 0x77, sizeof(arg));
			ret = ioc(cmds[c], arg);
			CHECK(ret == 0 || ret == -ENOSPC || ret == -EAGAIN);
			do_poll(NULL);
			st = stats();
			CHECK(st.in_depth < 1024 && st.result_depth < 1024);
		}
	}
}

#define PRODUCERS	2
#define PER_PRODUCER	20000

static int consumed;
static unsigned long long consumed_sum;
static int bad_checksums;

static void *producer(void *p)
{
	struct qcmsg m = pattern_msg(0);
	u32 base = (u32)(uintptr_t)p * PER_PRODUCER;
	int i;

	for (i = 0; i < PER_PRODUCER; i++) {
		m.counter = base + (u32)i;
		while (fops->unlocked_ioctl(&filp, QV_IOC_SUBMIT,
					    (unsigned long)(uintptr_t)&m))
			;
	}
	return NULL;
}

static void *consumer(void *unused)
{
	struct qcmsg m;

	(void)unused;
	while (__atomic_load_n(&consumed, __ATOMIC_SEQ_CST) <
	       PRODUCERS * PER_PRODUCER) {
		if (fops->unlocked_ioctl(&filp, QV_IOC_FETCH,
					 (unsigned long)(uintptr_t)&m))
			continue;
		if (m.checksum != qv_checksum(&m))
			__atomic_add_fetch(&bad_checksums, 1, __ATOMIC_SEQ_CST);
		__atomic_add_fetch(&consumed_sum, m.counter, __ATOMIC_SEQ_CST);
		__atomic_add_fetch(&consumed, 1, __ATOMIC_SEQ_CST);
	}
	return NULL;
}

/* Producers and consumers on several threads lose and duplicate nothing. */
static void test_concurrent_rings(void)
{
	pthread_t th[2 * PRODUCERS];
	unsigned long long n = PRODUCERS * PER_PRODUCER;
	struct qv_stats st;
	uintptr_t i;

	for (i = 0; i < PRODUCERS; i++) {
		pthread_create(&th[i], NULL, producer, (void *)i);
		pthread_create(&th[PRODUCERS + i], NULL, consumer, NULL);
	}
	for (i = 0; i < 2 * PRODUCERS; i++)
		pthread_join(th[i], NULL);
	st = stats();
	CHECK_EQ(consumed, n);
	CHECK_EQ(consumed_sum, n * (n - 1) / 2);
	CHECK_EQ(bad_checksums, 0);
	CHECK_EQ(st.submit_count, n);
	CHECK_EQ(st.fetch_count, n);
	CHECK_EQ(st.in_depth, 0);
	CHECK_EQ(ktest_waitq()->wakes, n);
}

/* ---- runner ------------------------------------------------------------ */

static const struct {
	const char *name;
	void (*fn)(void);
	bool needs_device;
} tests[] = {
	{ "load and unload", test_load_and_unload, false },
	{ "load failures", test_load_failures, false },
	{ "message checksum", test_checksum, false },
	{ "state after load", test_state_after_load, true },
	{ "get info", test_get_info, true },
	{ "submit until full", test_submit_until_full, true },
	{ "submit/fetch round trip", test_submit_fetch_round_trip, true },
	{ "results ring", test_results_ring, true },
	{ "poll and wake-up", test_poll_and_wake, true },
	{ "cell table", test_cell_table, true },
	{ "object table", test_object_table, true },
	{ "trace ring", test_trace_ring, true },
	{ "reset", test_reset, true },
	{ "mmap", test_mmap, true },
	{ "unknown commands", test_unknown_commands, true },
	{ "bad argument pointer", test_bad_pointer, true },
	{ "hostile control block", test_hostile_control_block, true },
	{ "hostile value sweep", test_hostile_sweep, true },
	{ "concurrent rings", test_concurrent_rings, true },
};

int main(void)
{
	int passed = 0, failed = 0;
	size_t i;

	for (i = 0; i < sizeof(tests) / sizeof(tests[0]); i++) {
		int before = failures;

		if (tests[i].needs_device) {
			CHECK_EQ(load(), 0);
			if (fops)
				tests[i].fn();
			if (fops)
				unload();
		} else {
			tests[i].fn();
		}
		/* the driver must leave nothing behind, whatever happened */
		if (kshim.lock_violations)
			fprintf(stderr, "  lock discipline: %s\n",
				kshim.last_violation);
		CHECK_EQ(kshim.lock_violations, 0);
		CHECK_EQ(ktest_lock_held(), 0);
		CHECK_EQ(kshim.vmalloc_live, 0);
		CHECK(kshim.misc == NULL);

		if (failures == before) {
			passed++;
			printf("ok   %s\n", tests[i].name);
		} else {
			failed++;
			printf("FAIL %s\n", tests[i].name);
		}
	}
	printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
