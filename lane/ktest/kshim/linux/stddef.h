#ifndef KSHIM_LINUX_STDDEF_H
#define KSHIM_LINUX_STDDEF_H
/* The uapi part, plus offsetof() as the kernel's linux/stddef.h has it. */
#include_next <linux/stddef.h>
#include <stddef.h>
#endif
