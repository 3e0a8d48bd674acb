#ifndef KSHIM_LINUX_PROCESSOR_H
#define KSHIM_LINUX_PROCESSOR_H
#include "../kshim.h"
#include <sched.h>

/* A busy-wait pause: counted, and lets the thread waited for run. */
static inline void cpu_relax(void)
{
	__atomic_add_fetch(&kshim.relax_calls, 1, __ATOMIC_SEQ_CST);
	sched_yield();
}
#endif
