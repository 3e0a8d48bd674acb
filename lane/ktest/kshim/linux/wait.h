/*
 * A wait queue holds only a count of the wake_up_interruptible calls made on it.
 */
#ifndef KSHIM_LINUX_WAIT_H
#define KSHIM_LINUX_WAIT_H
#include "../kshim.h"

typedef struct wait_queue_head {
	int wakes;		/* wake_up_interruptible calls */
} wait_queue_head_t;

#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = { 0 }

void wake_up_interruptible(wait_queue_head_t *wq);
#endif
