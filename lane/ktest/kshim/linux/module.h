#ifndef KSHIM_LINUX_MODULE_H
#define KSHIM_LINUX_MODULE_H
#include "../kshim.h"
#include <linux/printk.h>

struct module {
	const char *name;
};

extern struct module kshim_this_module;
#define THIS_MODULE (&kshim_this_module)

/* The init and exit functions become reachable through these pointers. */
#define module_init(fn)	int (*kshim_module_init)(void) = fn
#define module_exit(fn)	void (*kshim_module_exit)(void) = fn

/* Module information is kept as strings the tests can read. */
#define MODULE_VERSION(s)	const char kshim_module_version[] = s
#define MODULE_DESCRIPTION(s)	const char kshim_module_description[] = s
#define MODULE_LICENSE(s)	const char kshim_module_license[] = s
#define MODULE_AUTHOR(s)	const char kshim_module_author[] = s
#endif
