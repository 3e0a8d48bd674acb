#ifndef KSHIM_LINUX_NOSPEC_H
#define KSHIM_LINUX_NOSPEC_H
/* No speculation barrier in user space; the bounds check already ran. */
#define array_index_nospec(index, size)	(index)
#endif
