#ifndef KSHIM_LINUX_SPINLOCK_H
#define KSHIM_LINUX_SPINLOCK_H
#include "../kshim.h"
#include <linux/mutex.h>

/* A shim mutex underneath: it counts as a held lock for the lock rules. */
typedef struct {
	struct mutex m;
} spinlock_t;

#define DEFINE_SPINLOCK(name) \
	spinlock_t name = { { PTHREAD_MUTEX_INITIALIZER, 0, 0 } }

static inline void spin_lock(spinlock_t *lock)
{
	mutex_lock(&lock->m);
}

static inline void spin_unlock(spinlock_t *lock)
{
	mutex_unlock(&lock->m);
}
#endif
