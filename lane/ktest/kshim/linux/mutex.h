/*
 * Wraps a pthread mutex with a held flag and the owning thread, which kshim_mutex_held_by_me reads
 * to decide ownership.
 */
#ifndef KSHIM_LINUX_MUTEX_H
#define KSHIM_LINUX_MUTEX_H
#include "../kshim.h"
#include <pthread.h>

struct mutex {
	pthread_mutex_t m;
	int held;
	pthread_t owner;
};

#define DEFINE_MUTEX(name) \
	struct mutex name = { PTHREAD_MUTEX_INITIALIZER, 0, 0 }

void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
bool kshim_mutex_held_by_me(const struct mutex *lock);
#endif
