#ifndef KSHIM_LINUX_KTIME_H
#define KSHIM_LINUX_KTIME_H
#include "../kshim.h"

typedef s64 ktime_t;

/* Returns kshim.clock_ns, which the tests set. */
ktime_t ktime_get(void);

static inline s64 ktime_to_ns(ktime_t kt)
{
	return kt;
}

static inline u64 ktime_get_ns(void)
{
	return (u64)ktime_get();
}
#endif
