/*
 * Each pr_* macro calls kshim_log with its kernel level, from 0 for emerg to 7 for debug, and
 * passes the format through pr_fmt, which a file may define before including this one to prefix
 * its lines; printk uses level 4 and skips pr_fmt.
 */
#ifndef KSHIM_LINUX_PRINTK_H
#define KSHIM_LINUX_PRINTK_H
#include "../kshim.h"

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...)	kshim_log(0, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...)	kshim_log(1, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...)	kshim_log(2, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...)	kshim_log(3, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...)	kshim_log(4, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...)	kshim_log(5, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...)	kshim_log(6, pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...)	kshim_log(7, pr_fmt(fmt), ##__VA_ARGS__)
#define printk(fmt, ...)	kshim_log(4, fmt, ##__VA_ARGS__)
#endif
