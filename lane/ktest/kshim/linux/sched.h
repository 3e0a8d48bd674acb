#ifndef KSHIM_LINUX_SCHED_H
#define KSHIM_LINUX_SCHED_H
#include "../kshim.h"

/* Counts the driver's voluntary yield points. */
void cond_resched(void);
#endif
