/*
 * lane_test.c - the lane driver built in user space over the kernel shim
 * (driver.c + kshim/): the shared suite (../tests/suite.c) with "ioctl"
 * calling the driver's file operations directly, plus what only the shim
 * can see: log lines, the device and module information, load failures,
 * wake-ups, the clock and the lock rules.
 *
 * Each test gets a freshly loaded module and a mapping of the whole lane.
 * After every test the module is unloaded and the shim must report no lock
 * rule broken, no leaked lane and no registered device.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "kshim.h"
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/poll.h>

#include "suite.h"

/* Provided by the driver build (driver.c and the module.h shim). */
extern int (*kshim_module_init)(void);
extern void (*kshim_module_exit)(void);
extern const char kshim_module_version[];
extern const char kshim_module_description[];
extern const char kshim_module_license[];
void *ktest_lane(void);
wait_queue_head_t *ktest_waitq(void);
const void *ktest_lock(void);
const void *ktest_clear_lock(void);
unsigned int ktest_zeroing(void);
int ktest_lock_held(void);

#define LOAD_CLOCK_NS		1000
#define READY_LINE \
	"<6>qorvane: QORVANE LANE READY v0.02 dev=/dev/qorvane " \
	"lane=16777216 bytes qcmsg=64 slots=1024 cells=32768 " \
	"objects=131072 trace=65536\n"
#define CLOSED_LINE		"<6>qorvane: lane closed\n"

/* ---- the backend ---------------------------------------------------------- */

#define MAX_FILES	8

static const struct file_operations *fops;
static struct file files[MAX_FILES];
static bool file_open[MAX_FILES];
static struct vm_area_struct last_vma;

int lb_fd;
unsigned char *lb_lane;

struct lb_bad_ptr lb_bad_ptrs[] = {
	{ "unmapped pointer", KSHIM_BAD_PTR },
	{ "NULL", NULL },
};
const size_t lb_nbad_ptrs = ARRAY_LEN(lb_bad_ptrs);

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
	return 0;
}

static void unload(void)
{
	kshim_module_exit();
	fops = NULL;
	lb_lane = NULL;
}

void lb_begin_test(void)
{
	int err = 0;

	if (load() != 0) {
		printf("cannot load the driver\n");
		exit(1);
	}
	lb_fd = lb_open(O_RDWR);
	lb_lane = lb_mmap(lb_fd, QV_LANE_SIZE, 0, PROT_READ | PROT_WRITE, &err);
	if (lb_fd < 0 || !lb_lane) {
		printf("cannot open and map the lane\n");
		exit(1);
	}
}

void lb_end_test(void)
{
	int h;

	for (h = 0; h < MAX_FILES; h++)
		if (file_open[h])
			lb_close(h);
	kshim.after_unlock = NULL;
	unload();
	/* the driver must leave nothing behind, whatever happened */
	if (kshim.lock_violations)
		printf("  lock discipline: %s\n", kshim.last_violation);
	CHECK_EQ(kshim.lock_violations, 0);
	CHECK_EQ(ktest_lock_held(), 0);
	CHECK_EQ(kshim.vmalloc_live, 0);
	CHECK(kshim.misc == NULL);
}

int lb_open(int flags)
{
	static const fmode_t modes[] = {
		[O_RDONLY] = FMODE_READ,
		[O_WRONLY] = FMODE_WRITE,
		[O_RDWR] = FMODE_READ | FMODE_WRITE,
	};
	struct inode ino;
	int h, ret;

	for (h = 0; h < MAX_FILES && file_open[h]; h++)
		;
	if (h == MAX_FILES)
		return -EMFILE;
	memset(&files[h], 0, sizeof(files[h]));
	files[h].f_mode = modes[flags & O_ACCMODE];
	ret = fops->open(&ino, &files[h]);
	if (ret)
		return ret;
	file_open[h] = true;
	return h;
}

void lb_close(int h)
{
	struct inode ino;

	CHECK_EQ(fops->release(&ino, &files[h]), 0);
	file_open[h] = false;
}

int lb_ioctl(int h, unsigned int cmd, void *arg)
{
	long ret = fops->unlocked_ioctl(&files[h], cmd,
					(unsigned long)(uintptr_t)arg);

	CHECK_EQ(kshim_locks_held(), 0);
	return (int)ret;
}

int lb_poll(int h)
{
	__poll_t mask = fops->poll(&files[h], NULL);

	CHECK_EQ(kshim_locks_held(), 0);
	return (int)mask;
}

static vm_flags_t prot_flags(int prot)
{
	return ((prot & PROT_READ) ? VM_READ : 0) |
	       ((prot & PROT_WRITE) ? VM_WRITE : 0) |
	       ((prot & PROT_EXEC) ? VM_EXEC : 0);
}

/* What mmap(MAP_SHARED) does before and after the driver's mmap. */
void *lb_mmap(int h, size_t len, unsigned long pgoff, int prot, int *err)
{
	struct vm_area_struct vma = {
		.vm_start = 0x7f0000000000UL,
		.vm_end = 0x7f0000000000UL + len,
		.vm_pgoff = pgoff,
		.vm_flags = prot_flags(prot) | VM_SHARED | VM_MAYSHARE |
			    VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
	};
	int calls = kshim.remap_calls, ret;

	if (!(files[h].f_mode & FMODE_WRITE)) {
		if (prot & PROT_WRITE) {
			*err = -EACCES;
			return NULL;
		}
		vma.vm_flags &= ~VM_MAYWRITE;
	}
	kshim.remap_addr = NULL;
	kshim.remap_pgoff = 99;
	ret = fops->mmap(&files[h], &vma);
	if (ret) {
		CHECK_EQ(kshim.remap_calls, calls);	/* refused up front */
		*err = ret;
		return NULL;
	}
	CHECK_EQ(kshim.remap_calls, calls + 1);
	CHECK(kshim.remap_addr == ktest_lane());
	CHECK_EQ(kshim.remap_pgoff, 0);
	last_vma = vma;
	return kshim.remap_addr;
}

void lb_munmap(void *addr, size_t len)
{
	(void)addr;
	(void)len;
}

/* The kernel refuses a permission whose VM_MAY* bit the area lacks. */
int lb_mprotect(void *addr, size_t len, int prot)
{
	vm_flags_t want = prot_flags(prot);

	(void)addr;
	(void)len;
	if (want & ~(last_vma.vm_flags >> 4) & (VM_READ | VM_WRITE | VM_EXEC))
		return -EACCES;
	last_vma.vm_flags = (last_vma.vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | want;
	return 0;
}

/* The shim's clock moves only when a test moves it: 1 µs per look. */
uint64_t lb_now_ns(void)
{
	return (uint64_t)__atomic_add_fetch(&kshim.clock_ns, 1000,
					    __ATOMIC_SEQ_CST);
}

struct worker {
	pthread_t thread;
	int (*fn)(int idx);
	int idx;
	int ret;
};

static void *worker_main(void *p)
{
	struct worker *w = p;

	w->ret = w->fn(w->idx);
	return NULL;
}

long lb_spawn(int (*fn)(int idx), int idx)
{
	struct worker *w = calloc(1, sizeof(*w));

	if (!w)
		return 0;
	w->fn = fn;
	w->idx = idx;
	if (pthread_create(&w->thread, NULL, worker_main, w)) {
		free(w);
		return 0;
	}
	return (long)(uintptr_t)w;
}

int lb_join(long worker)
{
	struct worker *w = (struct worker *)(uintptr_t)worker;
	int ret;

	if (!w)
		return -1;
	pthread_join(w->thread, NULL);
	ret = w->ret;
	free(w);
	return ret;
}

/*
 * A reset on its own thread that stops right after it first releases
 * qv_lock, until the test has done its part.
 */
enum { DR_RUNNING = 1, DR_PAUSED, DR_GO_ON, DR_DONE };

static struct {
	pthread_mutex_t m;
	pthread_cond_t cv;
	pthread_t resetter;
	int state;
	int rc;
} dr = { .m = PTHREAD_MUTEX_INITIALIZER, .cv = PTHREAD_COND_INITIALIZER };

static void dr_set(int state)
{
	dr.state = state;
	pthread_cond_broadcast(&dr.cv);
}

static void pause_after_unlock(const void *lock)
{
	if (lock != ktest_lock())
		return;
	pthread_mutex_lock(&dr.m);
	if (dr.state == DR_RUNNING && pthread_equal(pthread_self(), dr.resetter)) {
		dr_set(DR_PAUSED);
		while (dr.state != DR_GO_ON)
			pthread_cond_wait(&dr.cv, &dr.m);
	}
	pthread_mutex_unlock(&dr.m);
}

static void *reset_thread(void *unused)
{
	int rc;

	(void)unused;
	pthread_mutex_lock(&dr.m);
	dr.resetter = pthread_self();
	dr_set(DR_RUNNING);
	pthread_mutex_unlock(&dr.m);
	rc = lb_ioctl(lb_fd, QV_IOC_RESET, NULL);
	pthread_mutex_lock(&dr.m);
	dr.rc = rc;
	dr_set(DR_DONE);
	pthread_mutex_unlock(&dr.m);
	return NULL;
}

void lb_during_reset(void (*fn)(void *ctx), void *ctx)
{
	pthread_t t;

	dr.state = 0;
	kshim.after_unlock = pause_after_unlock;
	if (pthread_create(&t, NULL, reset_thread, NULL)) {
		CHECK(!"reset thread");
		return;
	}
	pthread_mutex_lock(&dr.m);
	while (dr.state != DR_PAUSED && dr.state != DR_DONE)
		pthread_cond_wait(&dr.cv, &dr.m);
	pthread_mutex_unlock(&dr.m);
	fn(ctx);
	pthread_mutex_lock(&dr.m);
	if (dr.state == DR_PAUSED)
		dr_set(DR_GO_ON);
	pthread_mutex_unlock(&dr.m);
	pthread_join(t, NULL);
	kshim.after_unlock = NULL;
	CHECK_RC(dr.rc, 0);
}

/* ---- tests only the shim can make ---------------------------------------- */

static void test_load_and_unload(void)
{
	const struct miscdevice *misc;
	struct inode ino;
	struct file filp;

	CHECK_EQ(load(), 0);
	if (!fops)
		return;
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
	CHECK_EQ(((struct qv_control *)ktest_lane())->boot_ns, LOAD_CLOCK_NS);

	unload();
	CHECK(strcmp(kshim.log, READY_LINE CLOSED_LINE) == 0);
	CHECK_EQ(kshim.log_lines, 2);
	CHECK(kshim.misc == NULL);
	CHECK_EQ(kshim.vmalloc_live, 0);
	CHECK(ktest_lane() == NULL);
	CHECK_EQ(kshim.lock_violations, 0);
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

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		suite_case("%s", cases[i].name);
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
	}
}

static int ioc(unsigned int cmd, void *arg)
{
	return lb_ioctl(lb_fd, cmd, arg);
}

/* poll registers on the queue every time; only accepted submits wake it. */
static void test_wake_ups(void)
{
	struct qcmsg m;
	poll_table pt = { 0 };
	int i;

	memset(&m, 0, sizeof(m));
	CHECK_EQ(fops->poll(&files[lb_fd], &pt), 0);
	CHECK(pt.queue == ktest_waitq());
	CHECK_EQ(pt.calls, 1);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &m), 0);
	CHECK_EQ(ktest_waitq()->wakes, 0);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(ktest_waitq()->wakes, 1);
	CHECK_EQ(fops->poll(&files[lb_fd], &pt), 0x41);
	CHECK_EQ(pt.calls, 2);
	for (i = 0; i < 1022; i++)
		ioc(QV_IOC_SUBMIT, &m);
	CHECK_EQ(ktest_waitq()->wakes, 1023);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	CHECK_RC(ioc(QV_IOC_SUBMIT, KSHIM_BAD_PTR), -EFAULT);
	CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_RC(ioc(QV_IOC_RESET, NULL), 0);
	CHECK_RC(lb_ioctl(lb_open(O_RDONLY), QV_IOC_SUBMIT, &m), -EBADF);
	CHECK_EQ(ktest_waitq()->wakes, 1023);
}

/* Time stamps are taken before the lock; unknown commands copy nothing. */
static void test_outside_the_lock(void)
{
	struct qv_trace_rec rec;
	int i;

	memset(&rec, 0, sizeof(rec));
	for (i = 0; i < 100; i++)
		CHECK_RC(ioc(QV_IOC_APPEND_TRACE, &rec), 0);
	CHECK_RC(ioc(QV_IOC_RESET, NULL), 0);
	CHECK(kshim.clock_reads >= 101);
	CHECK_EQ(kshim.clock_reads_locked, 0);

	kshim.copies = 0;
	CHECK_RC(ioc(_IOW('Q', 11, struct qcmsg), &rec), -ENOTTY);
	CHECK_RC(ioc(_IOR('Q', 2, struct qcmsg), &rec), -ENOTTY);
	CHECK_RC(lb_ioctl(lb_open(O_RDONLY), QV_IOC_SUBMIT, &rec), -EBADF);
	CHECK_EQ(kshim.copies, 0);
}

/*
 * A reset holds qv_lock once, to renew the control block, and clears the
 * rest one chunk per lock hold: between two releases of any lock, at most
 * one 4 KiB chunk of a lane full of marks turns to zero.
 */
static unsigned int zero_chunks, most_per_hold, holds, main_lock_holds;

static unsigned int count_zero_chunks(void)
{
	unsigned int c, n = 0;

	for (c = 0; c < QV_LANE_SIZE / 4096; c++)
		n += lb_lane[(size_t)c * 4096 + 4095] == 0;
	return n;
}

static void watch_holds(const void *lock)
{
	unsigned int now = count_zero_chunks();

	if (now - zero_chunks > most_per_hold)
		most_per_hold = now - zero_chunks;
	zero_chunks = now;
	holds++;
	main_lock_holds += lock == ktest_lock();
}

static void test_reset_hold_is_bounded(void)
{
	int yields;

	memset(lb_lane, 0xEE, QV_LANE_SIZE);
	zero_chunks = 0;
	most_per_hold = 0;
	holds = 0;
	main_lock_holds = 0;
	yields = kshim.resched_calls;
	kshim.after_unlock = watch_holds;
	CHECK_RC(ioc(QV_IOC_RESET, NULL), 0);
	kshim.after_unlock = NULL;
	CHECK_EQ(zero_chunks, QV_LANE_SIZE / 4096);
	CHECK_EQ(most_per_hold, 1);
	CHECK(holds >= QV_LANE_SIZE / 4096);
	CHECK_EQ(main_lock_holds, 1);
	CHECK(kshim.resched_calls - yields >= 255);
}

/*
 * A submit that needs the very chunk the reset is zeroing waits for it:
 * the reset stops right after taking the in ring's first chunk, a submit
 * starts on another thread and must wait (spin) rather than store; once
 * the reset goes on, the message is there to fetch.
 */
static struct {
	pthread_mutex_t m;
	pthread_cond_t cv;
	pthread_t resetter;
	int paused, go_on;
} zr = { .m = PTHREAD_MUTEX_INITIALIZER, .cv = PTHREAD_COND_INITIALIZER };

static void pause_while_zeroing(const void *lock)
{
	if (lock != ktest_clear_lock() ||
	    ktest_zeroing() != QV_OFF_IN_RING / 4096)
		return;
	pthread_mutex_lock(&zr.m);
	if (!pthread_equal(pthread_self(), zr.resetter)) {
		pthread_mutex_unlock(&zr.m);
		return;
	}
	zr.paused = 1;
	pthread_cond_broadcast(&zr.cv);
	while (!zr.go_on)
		pthread_cond_wait(&zr.cv, &zr.m);
	pthread_mutex_unlock(&zr.m);
}

static void *zr_reset(void *rc)
{
	pthread_mutex_lock(&zr.m);
	zr.resetter = pthread_self();
	pthread_mutex_unlock(&zr.m);
	*(int *)rc = ioc(QV_IOC_RESET, NULL);
	return NULL;
}

static void *zr_submit(void *rc)
{
	struct qcmsg m;

	memset(&m, 0, sizeof(m));
	m.counter = 777;
	*(int *)rc = ioc(QV_IOC_SUBMIT, &m);
	__atomic_store_n(&zr.go_on, 2, __ATOMIC_SEQ_CST);	/* stored */
	return NULL;
}

static void test_store_waits_for_zeroing(void)
{
	int reset_rc = -1, submit_rc = -1, relax;
	pthread_t rt, st;
	struct qcmsg m;

	zr.paused = 0;
	zr.go_on = 0;
	kshim.after_unlock = pause_while_zeroing;
	pthread_create(&rt, NULL, zr_reset, &reset_rc);
	pthread_mutex_lock(&zr.m);
	while (!zr.paused)
		pthread_cond_wait(&zr.cv, &zr.m);
	pthread_mutex_unlock(&zr.m);

	relax = __atomic_load_n(&kshim.relax_calls, __ATOMIC_SEQ_CST);
	pthread_create(&st, NULL, zr_submit, &submit_rc);
	/* until the submit either waits or (wrongly) stores */
	while (__atomic_load_n(&kshim.relax_calls, __ATOMIC_SEQ_CST) == relax &&
	       __atomic_load_n(&zr.go_on, __ATOMIC_SEQ_CST) == 0)
		sched_yield();
	CHECK_EQ(__atomic_load_n(&zr.go_on, __ATOMIC_SEQ_CST), 0);
	pthread_mutex_lock(&zr.m);
	zr.go_on = 1;
	pthread_cond_broadcast(&zr.cv);
	pthread_mutex_unlock(&zr.m);
	pthread_join(rt, NULL);
	pthread_join(st, NULL);
	kshim.after_unlock = NULL;
	CHECK_RC(reset_rc, 0);
	CHECK_RC(submit_rc, 0);
	CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_EQ(m.counter, 777);
}

static const struct suite_test bare_tests[] = {
	{ "load and unload", test_load_and_unload },
	{ "load failures", test_load_failures },
};

static const struct suite_test shim_tests[] = {
	{ "wake-ups", test_wake_ups },
	{ "clock and copies outside the lock", test_outside_the_lock },
	{ "reset clears one chunk per lock hold", test_reset_hold_is_bounded },
	{ "a store waits for the chunk being zeroed", test_store_waits_for_zeroing },
};

int main(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	suite_run(bare_tests, ARRAY_LEN(bare_tests), 0);
	suite_run(suite_tests, suite_ntests, 1);
	suite_run(shim_tests, ARRAY_LEN(shim_tests), 1);
	return suite_summary();
}
