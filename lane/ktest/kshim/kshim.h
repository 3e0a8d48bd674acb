/*
 * kshim.h - a small user-space stand-in for the kernel interfaces the lane
 * driver uses, so that the driver source builds unchanged as an ordinary
 * program and can run under the address and undefined-behaviour sanitizers.
 *
 * Every service records what it was asked to do in `kshim`, and a few can be
 * told to fail (allocation, device registration, user copies through
 * KSHIM_BAD_PTR). Lock discipline is checked too: a user copy or a wake-up
 * while any shim mutex is held by the calling thread counts as a violation,
 * and clock reads under a mutex are counted separately.
 */
#ifndef KSHIM_H
#define KSHIM_H

#include <linux/types.h>
#include <sys/types.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <errno.h>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s64 s64;
typedef unsigned short umode_t;

#define __user
#define __init
#define __exit
#define __force

/* A user pointer that every copy_{from,to}_user treats as unmapped. */
#define KSHIM_BAD_PTR	((void *)(uintptr_t)0x40)

#define KSHIM_LOG_MAX	4096

struct kshim_state {
	/* injected failures */
	bool fail_vmalloc;		/* next vmalloc_user returns NULL */
	int misc_register_error;	/* next misc_register returns this */

	/* vmalloc_user / vfree */
	void *vmalloc_ptr;		/* live allocation, if any */
	unsigned long vmalloc_size;
	int vmalloc_live;

	/* misc device */
	const void *misc;		/* registered struct miscdevice */
	int misc_registrations;

	/* remap_vmalloc_range */
	int remap_calls;
	void *remap_addr;
	unsigned long remap_pgoff;

	/* user copies */
	int copies;

	/* clock */
	s64 clock_ns;
	int clock_reads;
	int clock_reads_locked;		/* of those, with a mutex held */

	/* lock discipline */
	int lock_violations;
	const char *last_violation;

	/* cond_resched() and cpu_relax() calls */
	int resched_calls;
	int relax_calls;

	/*
	 * Called after every mutex_unlock(), on the unlocking thread, with
	 * the lock just released: lets a test act between two lock holds.
	 */
	void (*after_unlock)(const void *lock);

	/* kernel log, each line prefixed with "<level>" */
	char log[KSHIM_LOG_MAX];
	size_t log_len;
	int log_lines;
};

extern struct kshim_state kshim;

/* Forget everything recorded; clears injected failures. */
void kshim_reset(void);

/* Number of shim mutexes the calling thread holds. */
int kshim_locks_held(void);

void kshim_violation(const char *what);
void kshim_log(int level, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

#endif /* KSHIM_H */
