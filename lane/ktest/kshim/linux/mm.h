#ifndef KSHIM_LINUX_MM_H
#define KSHIM_LINUX_MM_H
#include "../kshim.h"

#define PAGE_SHIFT	12
#define PAGE_SIZE	(1UL << PAGE_SHIFT)

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	unsigned long vm_flags;
};

/* Accepts only the live vmalloc_user block and an area that fits in it. */
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr,
			unsigned long pgoff);
#endif
