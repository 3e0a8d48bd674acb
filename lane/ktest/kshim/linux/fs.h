/*
 * struct file carries only the FMODE_READ and FMODE_WRITE bits and a private pointer.
 * file_operations holds the entry points a test calls directly, through the table the driver
 * registers; poll takes a poll_table that records the queue.
 */
#ifndef KSHIM_LINUX_FS_H
#define KSHIM_LINUX_FS_H
#include "../kshim.h"

struct module;
struct vm_area_struct;
struct poll_table_struct;

struct inode {
	int i_unused;
};

typedef unsigned int fmode_t;
#define FMODE_READ	((fmode_t)0x1)
#define FMODE_WRITE	((fmode_t)0x2)

struct file {
	fmode_t f_mode;
	void *private_data;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

loff_t noop_llseek(struct file *file, loff_t offset, int whence);
#endif
