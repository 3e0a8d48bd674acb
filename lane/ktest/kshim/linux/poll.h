/*
 * poll_wait never sleeps: it records the queue and counts calls in the table, and does nothing if
 * either the table or the queue is null. A readable result of EPOLLIN | EPOLLRDNORM comes to 0x41.
 */
#ifndef KSHIM_LINUX_POLL_H
#define KSHIM_LINUX_POLL_H
#include "../kshim.h"
#include <linux/fs.h>
#include <linux/wait.h>

#define EPOLLIN		((__poll_t)0x00000001)
#define EPOLLPRI	((__poll_t)0x00000002)
#define EPOLLOUT	((__poll_t)0x00000004)
#define EPOLLERR	((__poll_t)0x00000008)
#define EPOLLHUP	((__poll_t)0x00000010)
#define EPOLLRDNORM	((__poll_t)0x00000040)
#define EPOLLWRNORM	((__poll_t)0x00000100)

/* Records the queue a poller would sleep on. */
typedef struct poll_table_struct {
	wait_queue_head_t *queue;
	int calls;
} poll_table;

static inline void poll_wait(struct file *file, wait_queue_head_t *wq,
			     poll_table *p)
{
	(void)file;
	if (p && wq) {
		p->queue = wq;
		p->calls++;
	}
}
#endif
