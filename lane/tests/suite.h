/* SPDX-License-Identifier: GPL-2.0 */
/*
 * suite.h - the lane driver's test suite, written once and run over two
 * backends:
 *
 *   lane/ktest/lane_test.c  the driver built in user space over the kernel
 *                           shim; "ioctl" calls the file operations directly
 *   lane/vm/lanetest.c      the built module in a qemu guest; "ioctl" is the
 *                           system call on /dev/qorvane
 *
 * The shared tests (suite.c) see the driver only through the lb_ functions
 * below, which each backend implements. Checks that only one backend can
 * make (log lines and lock rules in the shim, a process asleep in poll in
 * the guest) stay with that backend, written with the same harness.
 */
#ifndef LANE_SUITE_H
#define LANE_SUITE_H

#include <stddef.h>
#include <stdint.h>

#include "qorvane_uapi.h"

/* ---- harness ----------------------------------------------------------- */

extern int suite_failures;

void suite_fail(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* Names the case of a table that the following failures belong to. */
void suite_case(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void suite_case_done(void);
const char *suite_errname(int result);

#define CHECK(c) \
	do { if (!(c)) suite_fail(__FILE__, __LINE__, "%s", #c); } while (0)
#define CHECK_EQ(a, b) \
	do { \
		unsigned long long a_ = (unsigned long long)(a); \
		unsigned long long b_ = (unsigned long long)(b); \
		if (a_ != b_) \
			suite_fail(__FILE__, __LINE__, \
				   "%s == %s: 0x%llx (%lld) != 0x%llx (%lld)", \
				   #a, #b, a_, (long long)a_, b_, (long long)b_); \
	} while (0)
/* A driver result (0 or -errno) against the expected one, by name. */
#define CHECK_RC(got, want) \
	do { \
		int g_ = (got), w_ = (want); \
		if (g_ != w_) \
			suite_fail(__FILE__, __LINE__, "%s: %d (%s), want %s", \
				   #got, g_, suite_errname(g_), \
				   suite_errname(w_)); \
	} while (0)

#define ARRAY_LEN(a)	(sizeof(a) / sizeof((a)[0]))

struct suite_test {
	const char *name;
	void (*fn)(void);
};

/* The shared tests; the first expects the lane exactly as loading left it. */
extern const struct suite_test suite_tests[];
extern const size_t suite_ntests;

/*
 * Run tests, each between lb_begin_test() and lb_end_test() when with_lane
 * is set, and print one line per test ("ok   name" or "FAIL name"); the
 * counts add up across calls.
 */
void suite_run(const struct suite_test *tests, size_t n, int with_lane);
/* Print "N passed, M failed"; returns the process exit status. */
int suite_summary(void);

/* ---- backend ----------------------------------------------------------- */

/*
 * Set up a fresh lane for one test: lb_fd is open read-write and lb_lane
 * maps all of it read-write. The first test of a run sees the lane as the
 * module load left it; every later one sees it right after a reset (or a
 * new load). lb_end_test() checks what the backend can check afterwards.
 */
void lb_begin_test(void);
void lb_end_test(void);

extern int lb_fd;
extern unsigned char *lb_lane;

/* Open the device (O_RDONLY, O_WRONLY or O_RDWR): a handle, or -errno. */
int lb_open(int flags);
void lb_close(int h);
/* An ioctl command: 0 or -errno, as the driver returns it. */
int lb_ioctl(int h, unsigned int cmd, void *arg);
/* poll() without waiting: the ready events. */
int lb_poll(int h);
/* A shared mapping of len bytes at page pgoff; NULL and *err on failure. */
void *lb_mmap(int h, size_t len, unsigned long pgoff, int prot, int *err);
void lb_munmap(void *addr, size_t len);
/* Change the protection of the most recent mapping: 0 or -errno. */
int lb_mprotect(void *addr, size_t len, int prot);
/* The clock the driver stamps with; later calls never read less. */
uint64_t lb_now_ns(void);

/* User pointers that every copy from or to the caller fails on. */
struct lb_bad_ptr {
	const char *name;
	void *ptr;
};
extern struct lb_bad_ptr lb_bad_ptrs[];
extern const size_t lb_nbad_ptrs;

/*
 * Run fn(idx) concurrently with the caller (a thread, or a child process
 * that inherits lb_fd and lb_lane); lb_join() gives its return value, or -1
 * when it did not end normally.
 */
long lb_spawn(int (*fn)(int idx), int idx);
int lb_join(long worker);

/*
 * Start a QV_IOC_RESET elsewhere and call fn(ctx) as soon as the reset has
 * renewed the control block; return once both are done. Whether fn ran
 * while the reset was still clearing the lane is for the test to find out.
 */
void lb_during_reset(void (*fn)(void *ctx), void *ctx);

#endif /* LANE_SUITE_H */
