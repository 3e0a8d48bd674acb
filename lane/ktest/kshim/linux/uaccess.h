#ifndef KSHIM_LINUX_UACCESS_H
#define KSHIM_LINUX_UACCESS_H
#include "../kshim.h"

/* Both return the number of bytes NOT copied, as in the kernel. */
unsigned long copy_from_user(void *to, const void __user *from,
			     unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
#endif
