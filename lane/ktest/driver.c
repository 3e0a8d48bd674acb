/*
 * The lane driver, built unchanged against the kernel shim, plus a few
 * hooks that let the tests look at its private state.
 */
#define KBUILD_MODNAME "qorvane"
#include "../kernel/qorvane_main.c"

void *ktest_lane(void)
{
	return qv_lane;
}

wait_queue_head_t *ktest_waitq(void)
{
	return &qv_waitq;
}

const void *ktest_lock(void)
{
	return &qv_lock;
}

const void *ktest_clear_lock(void)
{
	return &qv_clear_lock;
}

unsigned int ktest_zeroing(void)
{
	return READ_ONCE(qv_zeroing);
}

int ktest_lock_held(void)
{
	return qv_lock.held || qv_reset_lock.held || qv_clear_lock.m.held;
}
