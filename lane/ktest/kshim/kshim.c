/*
 * kshim.c - recording, fault-injecting implementations of the kernel
 * services declared in the headers under kshim/linux.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kshim.h"
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>
#include <linux/ktime.h>
#include <linux/sched.h>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
/* Defined only when the compiler reports memory sanitizer support; it turns on the check in
   copy_to_user that every byte sent to user space is initialised. */
#define KSHIM_MSAN 1
#endif
#endif

/* The one record every service below writes into; kshim_reset zeroes all of it, including the
   injected failures and the after_unlock hook. */
struct kshim_state kshim;
struct module kshim_this_module = { "qorvane" };

/* Per-thread count of shim mutexes held: mutex_lock raises it and mutex_unlock lowers it, so the
   lock-discipline checks see only the calling thread's locks. */
static _Thread_local int locks_held;

void kshim_reset(void)
{
	memset(&kshim, 0, sizeof(kshim));
}

int kshim_locks_held(void)
{
	return locks_held;
}

void kshim_violation(const char *what)
{
	/* The count is atomic because several threads can break a rule at once; last_violation is a
	   plain store and keeps whichever message was written last. */
	__atomic_add_fetch(&kshim.lock_violations, 1, __ATOMIC_SEQ_CST);
	kshim.last_violation = what;
}

static void no_lock_held(const char *what)
{
	if (locks_held)
		kshim_violation(what);
}

void kshim_log(int level, const char *fmt, ...)
{
	/* The "<level>" prefix is counted only if it fits whole; otherwise the message is written over
	   it. room is never 0 here, because log_len stops at most one byte short of the buffer's end. */
	size_t room = sizeof(kshim.log) - kshim.log_len;
	va_list ap;
	int n;

	n = snprintf(kshim.log + kshim.log_len, room, "<%d>", level);
	if (n > 0 && (size_t)n < room) {
		kshim.log_len += (size_t)n;
		room -= (size_t)n;
	}
	va_start(ap, fmt);
	n = vsnprintf(kshim.log + kshim.log_len, room, fmt, ap);
	va_end(ap);
	/* vsnprintf returns the untruncated length, so a long message advances log_len only to room -
	   1 and leaves the terminating NUL in the last byte; with room 10 and n 25, log_len grows by
	   9. */
	if (n > 0)
		kshim.log_len += (size_t)n < room ? (size_t)n : room - 1;
	kshim.log_lines++;
}

void *vmalloc_user(unsigned long size)
{
	void *p;

	/* The injected failure lasts for one call: the flag is cleared here, so the next allocation
	   succeeds. */
	if (kshim.fail_vmalloc) {
		kshim.fail_vmalloc = false;
		return NULL;
	}
	if (kshim.vmalloc_live)	/* the driver owns at most one block */
		kshim_violation("second vmalloc_user");
	/* calloc gives zeroed memory, as vmalloc_user does, so the driver sees a zero-filled lane. */
	p = calloc(1, size);
	if (!p)
		return NULL;
	kshim.vmalloc_ptr = p;
	kshim.vmalloc_size = size;
	kshim.vmalloc_live++;
	return p;
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	/* Only the block recorded as live may be freed; any other pointer counts as a violation and is
	   left alone. */
	if (addr != kshim.vmalloc_ptr || !kshim.vmalloc_live) {
		kshim_violation("vfree of an unknown block");
		return;
	}
	free((void *)addr);
	kshim.vmalloc_ptr = NULL;
	kshim.vmalloc_size = 0;
	kshim.vmalloc_live--;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr,
			unsigned long pgoff)
{
	unsigned long len = vma->vm_end - vma->vm_start;

	/* The call and its arguments are recorded before any check, so a test sees a refused remap
	   too. */
	kshim.remap_calls++;
	kshim.remap_addr = addr;
	kshim.remap_pgoff = pgoff;
	if (!addr || addr != kshim.vmalloc_ptr)
		return -EINVAL;
	/* The area must end inside the live block: with a 16 MiB block, pgoff 1 and a 16 MiB area end
	   4096 bytes past it and get -EINVAL. */
	if ((pgoff << PAGE_SHIFT) + len > kshim.vmalloc_size)
		return -EINVAL;
	return 0;
}

int misc_register(struct miscdevice *misc)
{
	/* Like fail_vmalloc, an injected error is cleared once it has been returned. */
	int err = kshim.misc_register_error;

	if (err) {
		kshim.misc_register_error = 0;
		return err;
	}
	if (kshim.misc)
		kshim_violation("misc device registered twice");
	kshim.misc = misc;
	kshim.misc_registrations++;
	return 0;
}

void misc_deregister(struct miscdevice *misc)
{
	if (kshim.misc != misc)
		kshim_violation("deregistering an unregistered misc device");
	kshim.misc = NULL;
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	(void)file;
	return 0;
}

static bool bad_user_ptr(const void *p)
{
	/* A null pointer and KSHIM_BAD_PTR both count as unmapped; a copy through either returns n,
	   meaning no byte was copied, and touches no memory. */
	return !p || p == KSHIM_BAD_PTR;
}

unsigned long copy_from_user(void *to, const void __user *from,
			     unsigned long n)
{
	__atomic_add_fetch(&kshim.copies, 1, __ATOMIC_SEQ_CST);
	/* The lock check runs before the pointer test, so even a copy that fails counts as a violation
	   when it is made under a lock. */
	no_lock_held("copy_from_user under a lock");
	if (bad_user_ptr(from))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	__atomic_add_fetch(&kshim.copies, 1, __ATOMIC_SEQ_CST);
	no_lock_held("copy_to_user under a lock");
#ifdef KSHIM_MSAN
	/* no uninitialised kernel byte may reach user space */
	__msan_check_mem_is_initialized(from, n);
#endif
	if (bad_user_ptr(to))
		return n;
	memcpy(to, from, n);
	return 0;
}

void mutex_lock(struct mutex *lock)
{
	pthread_mutex_lock(&lock->m);
	/* held and owner are written only after the pthread mutex is taken, so only the thread that
	   holds it writes them. */
	lock->held = 1;
	lock->owner = pthread_self();
	locks_held++;
}

void mutex_unlock(struct mutex *lock)
{
	/* The hook is read before the release and called after it, so test code runs with the lock
	   free and may block without stalling other holders. */
	void (*hook)(const void *) = kshim.after_unlock;

	/* A bad unlock is recorded but still goes through, so one violation does not also leave the
	   lock taken. */
	if (!kshim_mutex_held_by_me(lock) || !locks_held)
		kshim_violation("unlock of a mutex not held");
	lock->held = 0;
	locks_held--;
	pthread_mutex_unlock(&lock->m);
	if (hook)
		hook(lock);
}

bool kshim_mutex_held_by_me(const struct mutex *lock)
{
	/* held is tested first, so an owner left over from an earlier hold does not count. */
	return lock->held && pthread_equal(lock->owner, pthread_self());
}

void cond_resched(void)
{
	__atomic_add_fetch(&kshim.resched_calls, 1, __ATOMIC_SEQ_CST);
}

void wake_up_interruptible(wait_queue_head_t *wq)
{
	no_lock_held("wake-up under a lock");
	__atomic_add_fetch(&wq->wakes, 1, __ATOMIC_SEQ_CST);
}

ktime_t ktime_get(void)
{
	/* A clock read under a lock is only counted, not a violation; the returned value moves only
	   when a test changes clock_ns. */
	if (locks_held)
		__atomic_add_fetch(&kshim.clock_reads_locked, 1,
				   __ATOMIC_SEQ_CST);
	__atomic_add_fetch(&kshim.clock_reads, 1, __ATOMIC_SEQ_CST);
	return __atomic_load_n(&kshim.clock_ns, __ATOMIC_SEQ_CST);
}
