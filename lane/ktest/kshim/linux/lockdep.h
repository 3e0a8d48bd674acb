#ifndef KSHIM_LINUX_LOCKDEP_H
#define KSHIM_LINUX_LOCKDEP_H
#include "../kshim.h"
#include <linux/mutex.h>

/* A function documented as running under a lock was called without it. */
#define lockdep_assert_held(l) \
	do { if (!kshim_mutex_held_by_me(l)) kshim_violation("lock not held: " #l); } while (0)
#endif
