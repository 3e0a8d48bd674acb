/*
 * Each VM_MAY* flag sits four bits above its permission bit, VM_WRITE 0x2 under VM_MAYWRITE 0x20,
 * so shifting the flags right by 4 lines them up. Pages are 4096 bytes.
 */
#ifndef KSHIM_LINUX_MM_H
#define KSHIM_LINUX_MM_H
#include "../kshim.h"

#define PAGE_SHIFT	12
#define PAGE_SIZE	(1UL << PAGE_SHIFT)

#define VM_READ		0x00000001
#define VM_WRITE	0x00000002
#define VM_EXEC		0x00000004
#define VM_SHARED	0x00000008
#define VM_MAYREAD	0x00000010
#define VM_MAYWRITE	0x00000020
#define VM_MAYEXEC	0x00000040
#define VM_MAYSHARE	0x00000080

typedef unsigned long vm_flags_t;

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	vm_flags_t vm_flags;
};

static inline void vm_flags_clear(struct vm_area_struct *vma, vm_flags_t flags)
{
	vma->vm_flags &= ~flags;
}

/* Accepts only the live vmalloc_user block and an area that fits in it. */
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr,
			unsigned long pgoff);
#endif
