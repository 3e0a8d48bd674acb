#ifndef KSHIM_LINUX_PREEMPT_H
#define KSHIM_LINUX_PREEMPT_H
/* No preemption to switch off in user space. */
#define preempt_disable()	do { } while (0)
#define preempt_enable()	do { } while (0)
#endif
