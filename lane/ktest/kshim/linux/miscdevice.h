/*
 * A misc device pairs a name, minor and mode with an operations table; misc_register keeps its
 * pointer in kshim.misc.
 */
#ifndef KSHIM_LINUX_MISCDEVICE_H
#define KSHIM_LINUX_MISCDEVICE_H
#include "../kshim.h"
#include <linux/fs.h>

#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	umode_t mode;
};

int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
#endif
