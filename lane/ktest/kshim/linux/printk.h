#ifndef KSHIM_LINUX_PRINTK_H
#define KSHIM_LINUX_PRINTK_H
#include "../kshim.h"

#define pr_emerg(fmt, ...)	kshim_log(0, fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...)	kshim_log(1, fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...)	kshim_log(2, fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...)	kshim_log(3, fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...)	kshim_log(4, fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...)	kshim_log(5, fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...)	kshim_log(6, fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...)	kshim_log(7, fmt, ##__VA_ARGS__)
#define printk(fmt, ...)	kshim_log(4, fmt, ##__VA_ARGS__)
#endif
