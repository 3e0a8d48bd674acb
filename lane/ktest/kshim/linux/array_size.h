/*
 * Element count of an array, worked out at compile time from its sizes.
 */
#ifndef KSHIM_LINUX_ARRAY_SIZE_H
#define KSHIM_LINUX_ARRAY_SIZE_H
#define ARRAY_SIZE(a)	(sizeof(a) / sizeof((a)[0]))
#endif
