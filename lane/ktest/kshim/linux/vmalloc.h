/*
 * Allocation and freeing of a single zeroed block, recorded in kshim.
 */
#ifndef KSHIM_LINUX_VMALLOC_H
#define KSHIM_LINUX_VMALLOC_H
#include "../kshim.h"

void *vmalloc_user(unsigned long size);
void vfree(const void *addr);
#endif
