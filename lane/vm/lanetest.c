// SPDX-License-Identifier: GPL-2.0
/*
 * lanetest - the lane driver's test suite (../tests/suite.c) against the
 * real /dev/qorvane, plus the checks that need a real kernel: a process
 * asleep in poll() woken by a submit, read()/write() refused, a read-only
 * file refused a writable mapping.
 *
 * Runs inside the test VM right after the module is loaded (the first test
 * relies on a freshly loaded lane). Prints one line per test and a final
 * "N passed, M failed"; exits 0 only when nothing failed.
 *
 *   lanetest [--dev PATH]          run the tests
 *   lanetest [--dev PATH] bench    print throughput and reset-delay numbers
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "suite.h"

#define PAGE 4096u

static const char *dev_path = "/dev/qorvane";

/* ---- the backend ---------------------------------------------------------- */

int lb_fd = -1;
unsigned char *lb_lane;
static int tests_begun;

/* The straddling pointer is filled in at start-up. */
struct lb_bad_ptr lb_bad_ptrs[] = {
	{ "(void *)8", (void *)8 },
	{ "record straddling an unmapped page", NULL },
};
const size_t lb_nbad_ptrs = ARRAY_LEN(lb_bad_ptrs);

void lb_begin_test(void)
{
	/* the first test sees the lane as the module load left it */
	if (tests_begun++)
		CHECK_RC(lb_ioctl(lb_fd, QV_IOC_RESET, NULL), 0);
}

void lb_end_test(void)
{
}

int lb_open(int flags)
{
	int fd = open(dev_path, flags | O_CLOEXEC);

	return fd < 0 ? -errno : fd;
}

void lb_close(int h)
{
	close(h);
}

int lb_ioctl(int h, unsigned int cmd, void *arg)
{
	return ioctl(h, cmd, arg) == 0 ? 0 : -errno;
}

int lb_poll(int h)
{
	struct pollfd p = {
		.fd = h,
		.events = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLPRI,
	};

	if (poll(&p, 1, 0) < 0)
		return -errno;
	return p.revents;
}

void *lb_mmap(int h, size_t len, unsigned long pgoff, int prot, int *err)
{
	void *p = mmap(NULL, len, prot, MAP_SHARED, h, (off_t)(pgoff * PAGE));

	if (p != MAP_FAILED)
		return p;
	*err = -errno;
	return NULL;
}

void lb_munmap(void *addr, size_t len)
{
	munmap(addr, len);
}

int lb_mprotect(void *addr, size_t len, int prot)
{
	return mprotect(addr, len, prot) == 0 ? 0 : -errno;
}

uint64_t lb_now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

long lb_spawn(int (*fn)(int idx), int idx)
{
	pid_t pid = fork();

	if (pid == 0) {
		/* never outlive a test run that was killed */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		_exit(fn(idx) & 0xff);
	}
	return pid;
}

int lb_join(long worker)
{
	int status;

	if (worker <= 0 || waitpid((pid_t)worker, &status, 0) < 0)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int do_reset(int unused)
{
	(void)unused;
	return lb_ioctl(lb_fd, QV_IOC_RESET, NULL) ? 1 : 0;
}

/*
 * A child resets; the parent watches a mark in the control block, which a
 * reset renews first of all, and calls fn as soon as it is gone.
 */
void lb_during_reset(void (*fn)(void *ctx), void *ctx)
{
	volatile uint32_t *health = &((struct qv_control *)lb_lane)->health;
	uint64_t give_up = lb_now_ns() + 10000000000ull;
	long child;
	unsigned int spins = 0;

	*health = 0x5A5A5A5A;
	child = lb_spawn(do_reset, 0);
	while (*health == 0x5A5A5A5A) {
		if ((++spins & 0xFFF) == 0 && lb_now_ns() > give_up)
			break;
	}
	fn(ctx);
	CHECK_EQ(lb_join(child), 0);
}

/* ---- tests only a real kernel can make ------------------------------------ */

/* State letter of a process from /proc/<pid>/stat ('S' when sleeping). */
static char proc_state(pid_t pid)
{
	char path[64], buf[256], *p;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	f = fopen(path, "r");
	if (!f)
		return '?';
	if (!fgets(buf, sizeof(buf), f)) {
		fclose(f);
		return '?';
	}
	fclose(f);
	p = strrchr(buf, ')');
	return (p && p[1] == ' ') ? p[2] : '?';
}

static int sleep_in_poll(int unused)
{
	int fd = lb_open(O_RDONLY);
	struct pollfd p = { .fd = fd, .events = POLLIN | POLLRDNORM };

	(void)unused;
	if (fd < 0)
		return 3;
	/* no time limit: only a wake-up can end this poll */
	if (poll(&p, 1, -1) != 1)
		return 2;
	return p.revents == (POLLIN | POLLRDNORM) ? 0 : 4;
}

/*
 * A child sleeps in poll on its own read-only file; the parent submits
 * once the child is seen asleep. A lost wake-up leaves the child asleep;
 * the 30 s limit only keeps a broken driver from hanging the run.
 */
static void test_poll_wakes_sleeper(void)
{
	struct qcmsg m;
	long child = lb_spawn(sleep_in_poll, 0);
	int i, status = -1;
	pid_t done = 0;

	memset(&m, 0, sizeof(m));
	CHECK(child > 0);
	if (child <= 0)
		return;
	for (i = 0; i < 2000 && proc_state((pid_t)child) != 'S'; i++)
		usleep(1000);
	usleep(50000);	/* let it settle in the wait queue */
	CHECK_EQ(proc_state((pid_t)child), 'S');
	CHECK_RC(lb_ioctl(lb_fd, QV_IOC_SUBMIT, &m), 0);
	for (i = 0; i < 3000 && done == 0; i++) {
		done = waitpid((pid_t)child, &status, WNOHANG);
		if (done == 0)
			usleep(10000);
	}
	if (done == 0) {
		kill((pid_t)child, SIGKILL);
		waitpid((pid_t)child, &status, 0);
	}
	CHECK(done != 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void test_no_read_write(void)
{
	char b[8] = { 0 };

	CHECK(read(lb_fd, b, sizeof(b)) < 0);
	CHECK(write(lb_fd, b, sizeof(b)) < 0);
}

/* The kernel itself keeps a read-only file from a writable mapping. */
static void test_read_only_maps_read_only(void)
{
	int ro = lb_open(O_RDONLY), err = 0;
	void *p;

	CHECK(ro >= 0);
	if (ro < 0)
		return;
	CHECK(lb_mmap(ro, PAGE, 0, PROT_READ | PROT_WRITE, &err) == NULL);
	CHECK_RC(err, -EACCES);
	p = lb_mmap(ro, PAGE, 0, PROT_READ, &err);
	CHECK(p != NULL);
	if (p) {
		CHECK_RC(lb_mprotect(p, PAGE, PROT_READ | PROT_WRITE), -EACCES);
		munmap(p, PAGE);
	}
	lb_close(ro);
}

static const struct suite_test kernel_tests[] = {
	{ "poll wakes a sleeping process", test_poll_wakes_sleeper },
	{ "read and write refused", test_no_read_write },
	{ "read-only file maps read-only", test_read_only_maps_read_only },
};

/* ---- benchmark -------------------------------------------------------------- */

static double secs_since(uint64_t t0)
{
	return (double)(lb_now_ns() - t0) / 1e9;
}

static int cmp_u64(const void *a, const void *b)
{
	uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;

	return x < y ? -1 : x > y;
}

static int reset_loop(int unused)
{
	(void)unused;
	for (;;)
		if (lb_ioctl(lb_fd, QV_IOC_RESET, NULL))
			return 1;
}

/* The same amount of writing in user space, without the lane. */
static int memset_loop(int unused)
{
	unsigned char *buf = malloc(QV_LANE_SIZE);

	(void)unused;
	if (!buf)
		return 1;
	for (;;) {
		memset(buf, 0, QV_LANE_SIZE);
		__asm__ __volatile__("" : : "r"(buf) : "memory");
	}
}

/*
 * Submit+fetch round trips for about a second, each timed, while a child
 * runs `load` (if any). Prints the median, 99th percentile and worst case
 * in microseconds.
 */
static int bench_latency(const char *label, int (*load)(int))
{
	enum { MAX_SAMPLES = 1 << 20 };
	uint64_t *lat = malloc(MAX_SAMPLES * sizeof(*lat)), t0, start;
	long child = 0;
	size_t n = 0;
	struct qcmsg m;

	if (!lat)
		return 1;
	memset(&m, 0, sizeof(m));
	if (load)
		child = lb_spawn(load, 0);
	start = lb_now_ns();
	while (n < MAX_SAMPLES && secs_since(start) < 1.0) {
		t0 = lb_now_ns();
		if (lb_ioctl(lb_fd, QV_IOC_SUBMIT, &m) == 0)
			lb_ioctl(lb_fd, QV_IOC_FETCH, &m);
		lat[n++] = lb_now_ns() - t0;
	}
	if (child > 0) {
		kill((pid_t)child, SIGKILL);
		waitpid((pid_t)child, NULL, 0);
	}
	qsort(lat, n, sizeof(*lat), cmp_u64);
	printf("bench submit+fetch %s: n=%zu median %.1f us, p99 %.1f us, max %.1f us\n",
	       label, n, lat[n / 2] / 1e3, lat[n * 99 / 100] / 1e3,
	       lat[n - 1] / 1e3);
	free(lat);
	return 0;
}

static int bench(void)
{
	struct qcmsg m;
	struct qv_info info;
	uint64_t n_rt = 0, n_info = 0, n_reset = 0, t0;
	double rt_s, info_s, reset_s;
	int i;

	memset(&m, 0, sizeof(m));
	lb_ioctl(lb_fd, QV_IOC_RESET, NULL);
	/* Each loop runs for about one second, checking the clock every 256. */
	t0 = lb_now_ns();
	do {
		for (i = 0; i < 256; i++, n_rt++) {
			m.counter = (uint32_t)n_rt;
			if (lb_ioctl(lb_fd, QV_IOC_SUBMIT, &m) ||
			    lb_ioctl(lb_fd, QV_IOC_FETCH, &m)) {
				printf("bench: round trip failed\n");
				return 1;
			}
		}
	} while ((rt_s = secs_since(t0)) < 1.0);
	t0 = lb_now_ns();
	do {
		for (i = 0; i < 256; i++, n_info++)
			if (lb_ioctl(lb_fd, QV_IOC_GET_INFO, &info)) {
				printf("bench: GET_INFO failed\n");
				return 1;
			}
	} while ((info_s = secs_since(t0)) < 1.0);
	t0 = lb_now_ns();
	do {
		lb_ioctl(lb_fd, QV_IOC_RESET, NULL);
		n_reset++;
	} while ((reset_s = secs_since(t0)) < 1.0);

	printf("bench submit+fetch round trips/s: %.0f\n", (double)n_rt / rt_s);
	printf("bench get_info calls/s: %.0f\n", (double)n_info / info_s);
	printf("bench round trip cost in get_info calls: %.2f\n",
	       ((double)n_info / info_s) / ((double)n_rt / rt_s));
	printf("bench resets/s: %.0f\n", (double)n_reset / reset_s);
	if (bench_latency("alone", NULL) ||
	    bench_latency("during a 16 MiB memset loop", memset_loop) ||
	    bench_latency("during a reset loop", reset_loop))
		return 1;
	lb_ioctl(lb_fd, QV_IOC_RESET, NULL);
	return 0;
}

/* ---- main ------------------------------------------------------------------- */

int main(int argc, char **argv)
{
	int bench_mode = 0, err = 0, i;
	unsigned char *two;

	for (i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "bench")) {
			bench_mode = 1;
		} else if (!strcmp(argv[i], "--dev") && i + 1 < argc) {
			dev_path = argv[++i];
		} else {
			fprintf(stderr, "usage: %s [--dev PATH] [bench]\n", argv[0]);
			return 2;
		}
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	lb_fd = lb_open(O_RDWR);
	if (lb_fd < 0) {
		printf("FAIL open %s: %s\n0 passed, 1 failed\n", dev_path,
		       strerror(-lb_fd));
		return 1;
	}
	lb_lane = lb_mmap(lb_fd, QV_LANE_SIZE, 0, PROT_READ | PROT_WRITE, &err);
	if (!lb_lane) {
		printf("FAIL mmap 16 MiB: %s\n0 passed, 1 failed\n", strerror(-err));
		return 1;
	}
	if (bench_mode)
		return bench();

	/* a record that runs from a readable page into an unmapped one */
	two = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (two == MAP_FAILED) {
		printf("FAIL scratch mapping\n0 passed, 1 failed\n");
		return 1;
	}
	munmap(two + PAGE, PAGE);
	memset(two, 0, PAGE);
	lb_bad_ptrs[1].ptr = two + PAGE - 16;

	suite_run(suite_tests, suite_ntests, 1);
	suite_run(kernel_tests, ARRAY_LEN(kernel_tests), 1);
	lb_ioctl(lb_fd, QV_IOC_RESET, NULL);
	munmap(lb_lane, QV_LANE_SIZE);
	close(lb_fd);
	return suite_summary();
}
