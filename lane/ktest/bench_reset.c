/*
 * bench_reset.c - how much a loop of QV_IOC_RESET on one thread delays
 * submit+fetch round trips on another, with the driver built over the
 * kernel shim (real pthread mutexes underneath). Prints the median, 99th
 * percentile and worst round trip, alone and during the reset loop, and the
 * rate of resets. Numbers only; nothing is asserted.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kshim.h"
#include <linux/fs.h>
#include <linux/miscdevice.h>

#include "qorvane_uapi.h"

extern int (*kshim_module_init)(void);
extern void (*kshim_module_exit)(void);

static const struct file_operations *fops;
static struct file filp = { .f_mode = FMODE_READ | FMODE_WRITE };
static volatile int stop;
static unsigned long resets;

static long ioc(unsigned int cmd, void *arg)
{
	return fops->unlocked_ioctl(&filp, cmd, (unsigned long)(uintptr_t)arg);
}

static uint64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void *reset_loop(void *unused)
{
	(void)unused;
	while (!stop) {
		ioc(QV_IOC_RESET, NULL);
		resets++;
	}
	return NULL;
}

static int cmp_u64(const void *a, const void *b)
{
	uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;

	return x < y ? -1 : x > y;
}

static void measure(const char *label, int with_resets)
{
	enum { MAX_SAMPLES = 1 << 22 };
	uint64_t *lat = malloc(MAX_SAMPLES * sizeof(*lat)), start, t0;
	struct qcmsg m;
	pthread_t t;
	size_t n = 0;

	memset(&m, 0, sizeof(m));
	stop = 0;
	resets = 0;
	if (with_resets)
		pthread_create(&t, NULL, reset_loop, NULL);
	start = now_ns();
	while (n < MAX_SAMPLES && now_ns() - start < 1000000000ull) {
		t0 = now_ns();
		if (ioc(QV_IOC_SUBMIT, &m) == 0)
			ioc(QV_IOC_FETCH, &m);
		lat[n++] = now_ns() - t0;
	}
	stop = 1;
	if (with_resets)
		pthread_join(t, NULL);
	qsort(lat, n, sizeof(*lat), cmp_u64);
	printf("submit+fetch %-20s n=%zu median %.2f us, p99 %.2f us, max %.1f us",
	       label, n, lat[n / 2] / 1e3, lat[n * 99 / 100] / 1e3,
	       lat[n - 1] / 1e3);
	if (with_resets)
		printf(", %lu resets/s", resets);
	printf("\n");
	free(lat);
}

int main(void)
{
	const struct miscdevice *misc;

	kshim_reset();
	if (kshim_module_init())
		return 1;
	misc = kshim.misc;
	fops = misc->fops;
	measure("alone", 0);
	measure("during a reset loop", 1);
	kshim_module_exit();
	return 0;
}
