// SPDX-License-Identifier: GPL-2.0
/*
 * suite.c - the lane driver's behaviour, checked through the backend of
 * suite.h: the same tests run over the user-space build of the driver and
 * over /dev/qorvane in the test VM.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "suite.h"

/* ---- harness ----------------------------------------------------------- */

int suite_failures;
// Counts whole tests, not checks: suite_run adds one to exactly one of these per test, while
// suite_failures counts every failed check.
static int tests_passed, tests_failed;
// Label of the current sub-case, printed in brackets before each failure message; an empty string
// means no label, and vsnprintf cuts longer labels to 159 characters.
static char case_name[160];

// Sets the label that later suite_fail calls print; it stays until suite_case_done, the next
// suite_case, or the start or end of the test in suite_run.
void suite_case(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(case_name, sizeof(case_name), fmt, ap);
	va_end(ap);
}

void suite_case_done(void)
{
	case_name[0] = '\0';
}

// Each failed check adds one to suite_failures, which suite_run compares before and after a test
// to judge it. The line is flushed at once so it is written before any later output or a crash.
void suite_fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;

	suite_failures++;
	printf("  %s:%d: ", file, line);
	if (case_name[0])
		printf("[%s] ", case_name);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
}

// Known error codes get their symbolic name. Any other value is formatted into one static buffer,
// for example -5 gives "-5", so a second unknown code overwrites the first: two unknown names in
// one printf show the same text.
const char *suite_errname(int r)
{
	static char buf[16];

	switch (r) {
	case 0: return "0";
	case -EFAULT: return "-EFAULT";
	case -ENOSPC: return "-ENOSPC";
	case -EAGAIN: return "-EAGAIN";
	case -ENOTTY: return "-ENOTTY";
	case -EINVAL: return "-EINVAL";
	case -ENOMEM: return "-ENOMEM";
	case -EBADF: return "-EBADF";
	case -EPERM: return "-EPERM";
	case -EACCES: return "-EACCES";
	default:
		snprintf(buf, sizeof(buf), "%d", r);
		return buf;
	}
}

// A test passes when it adds no failed checks. With with_lane set, each test is bracketed by
// lb_begin_test and lb_end_test. The label is cleared before and after, so one test's last
// sub-case never prefixes another test's failures.
void suite_run(const struct suite_test *tests, size_t n, int with_lane)
{
	size_t i;

	for (i = 0; i < n; i++) {
		int before = suite_failures;

		case_name[0] = '\0';
		if (with_lane)
			lb_begin_test();
		tests[i].fn();
		case_name[0] = '\0';
		if (with_lane)
			lb_end_test();
		if (suite_failures == before) {
			tests_passed++;
			printf("ok   %s\n", tests[i].name);
		} else {
			tests_failed++;
			printf("FAIL %s\n", tests[i].name);
		}
		fflush(stdout);
	}
}

// The return value serves as an exit status: 1 if any test failed, else 0.
int suite_summary(void)
{
	printf("%d passed, %d failed\n", tests_passed, tests_failed);
	return tests_failed ? 1 : 0;
}

/* ---- helpers over the backend ------------------------------------------- */

#define MIB		(1024UL * 1024UL)
// The page size is fixed at 4096 for the mmap cases, not queried from the system.
#define PAGE		4096UL
// Expected checksum of a 64-byte message that is zero except for version 2; test_checksum and
// test_round_trip both rely on it.
#define ZERO_MSG_SUM	0x2985AD9Eu	/* all-zero message with version 2 */
// Byte offset of a control-block field, so tests can read or write it as a raw word at that lane
// offset regardless of its declared type.
#define CTL(f)		offsetof(struct qv_control, f)

// Views the start of the mapped lane as the control block; stores through ctl land directly in the
// shared lane the driver reads.
#define ctl		((struct qv_control *)lb_lane)

// Every command goes to the suite's main descriptor lb_fd. As the CHECK_RC comparisons show, the
// result is 0 or a negative errno.
static int ioc(unsigned int cmd, void *arg)
{
	return lb_ioctl(lb_fd, cmd, arg);
}

// The 0xEE fill makes any field the driver leaves unwritten show up as non-zero. A failed call is
// reported through CHECK_RC, but the struct is still returned.
static struct qv_stats stats(void)
{
	struct qv_stats st;

	memset(&st, 0xEE, sizeof(st));
	CHECK_RC(ioc(QV_IOC_GET_STATS, &st), 0);
	return st;
}

static void reset_lane(void)
{
	CHECK_RC(ioc(QV_IOC_RESET, NULL), 0);
}

// Compares the whole struct byte for byte, so padding bytes must be zero as well.
static bool stats_all_zero(void)
{
	struct qv_stats st = stats(), zero;

	memset(&zero, 0, sizeof(zero));
	return memcmp(&st, &zero, sizeof(st)) == 0;
}

/* A message whose every byte differs from its neighbours. */
static struct qcmsg pattern_msg(unsigned char seed)
{
	// Byte i is (seed + 7*i + 1) mod 256. Seed 3 gives 4, 11, 18, and so on. Because 7 is odd, the
	// 64 bytes are all distinct, so any misplaced or shifted byte shows in a memcmp.
	struct qcmsg m;
	unsigned char *p = (unsigned char *)&m;
	size_t i;

	for (i = 0; i < sizeof(m); i++)
		p[i] = (unsigned char)(seed + 7 * i + 1);
	return m;
}

// Only the counter tells these messages apart, which lets FIFO tests check order by counter alone.
static struct qcmsg msg_with_counter(uint32_t counter)
{
	struct qcmsg m;

	memset(&m, 0, sizeof(m));
	m.version = 2;
	m.counter = counter;
	return m;
}

// Checks the lane bytes off to off+len-1 against b; a zero length is trivially true.
static bool region_is(size_t off, size_t len, unsigned char b)
{
	size_t i;

	for (i = 0; i < len; i++)
		if (lb_lane[off + i] != b)
			return false;
	return true;
}

// Slots are 64 bytes. The index is not masked, so callers must pass a value below the ring's 1024
// slots.
static struct qcmsg *in_slot(unsigned int i)
{
	return (struct qcmsg *)(lb_lane + QV_OFF_IN_RING + 64 * i);
}

static struct qcmsg *out_slot(unsigned int i)
{
	return (struct qcmsg *)(lb_lane + QV_OFF_OUT_RING + 64 * i);
}

// Cell and object records are 32 bytes each, and trace records 64; trace_at widens the index to
// size_t before multiplying.
static struct qv_cell_rec *cell_at(unsigned int i)
{
	return (struct qv_cell_rec *)(lb_lane + QV_OFF_CELL_STATE + 32 * i);
}

static struct qv_object_rec *object_at(unsigned int i)
{
	return (struct qv_object_rec *)(lb_lane + QV_OFF_OBJECTS + 32 * i);
}

static struct qv_trace_rec *trace_at(unsigned int i)
{
	return (struct qv_trace_rec *)(lb_lane + QV_OFF_TRACE + 64 * (size_t)i);
}

// Copies the whole QV_LANE_SIZE lane (16 MiB by the layout words) for a later byte-for-byte
// compare. The caller frees it, and NULL means allocation failed.
static unsigned char *snapshot_lane(void)
{
	unsigned char *copy = malloc(QV_LANE_SIZE);

	if (copy)
		memcpy(copy, lb_lane, QV_LANE_SIZE);
	return copy;
}

/* Queue one message in each ring so that fetches have something to take. */
static void queue_one_each(void)
{
	// On a freshly reset lane this leaves in_depth 1 and result_depth 1, the same pattern message
	// in each ring.
	struct qcmsg m = pattern_msg(8);

	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &m), 0);
}

/* The lane as initialisation leaves it, whatever boot_ns says. */
static void check_fresh_lane(void)
{
	// Each region starts where the previous one ends. For example 0x010000 + 0x400000 = 0x410000,
	// and the last region ends at 0xD10000 + 0x2F0000 = 0x1000000, which is exactly lane_size.
	static const struct {
		size_t off;
		uint32_t val;
	} words[] = {
		{ CTL(magic), 0x51564C4E }, { CTL(abi_version), 2 },
		{ CTL(lane_size), 16777216 }, { CTL(ring_slots), 1024 },
		{ CTL(off_control), 0x000000 }, { CTL(sz_control), 0x010000 },
		{ CTL(off_objects), 0x010000 }, { CTL(sz_objects), 0x400000 },
		{ CTL(off_msg_rings), 0x410000 },
		{ CTL(sz_msg_rings), 0x200000 },
		{ CTL(off_cell_state), 0x610000 },
		{ CTL(sz_cell_state), 0x100000 },
		{ CTL(off_trace), 0x710000 }, { CTL(sz_trace), 0x400000 },
		{ CTL(off_correction), 0xB10000 },
		{ CTL(sz_correction), 0x200000 },
		{ CTL(off_accel), 0xD10000 }, { CTL(sz_accel), 0x2F0000 },
	};
	// Reading the magic as bytes as well as a u32 pins its stored byte order: least significant
	// byte first.
	static const unsigned char magic_bytes[4] = { 0x4E, 0x4C, 0x56, 0x51 };
	// The 8 bytes of boot_ns are skipped because they hold the initialisation time; every byte
	// after them must be zero.
	size_t i, after_boot = CTL(boot_ns) + 8;

	// memcpy reads each word without assuming the offset suits a direct u32 access.
	for (i = 0; i < ARRAY_LEN(words); i++) {
		uint32_t v;

		suite_case("control word at %zu", words[i].off);
		memcpy(&v, lb_lane + words[i].off, 4);
		CHECK_EQ(v, words[i].val);
	}
	suite_case_done();
	CHECK(memcmp(lb_lane, magic_bytes, 4) == 0);
	/* indices, counters and health between the layout words and boot_ns */
	CHECK(region_is(CTL(in_head), CTL(boot_ns) - CTL(in_head), 0));
	/* everything after boot_ns: rest of the control block, every region */
	CHECK(region_is(after_boot, QV_LANE_SIZE - after_boot, 0));
}

/* ---- the tests ------------------------------------------------------------ */

/* Runs first: the lane is as the module load left it. */
static void test_fresh_lane(void)
{
	// Nothing here resets the lane, so the expectations hold only while this is the first test in
	// suite_tests.
	struct qcmsg m;

	CHECK(stats_all_zero());
	CHECK_RC(ioc(QV_IOC_FETCH, &m), -EAGAIN);
	CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &m), -EAGAIN);
	CHECK_EQ(lb_poll(lb_fd), 0);
	check_fresh_lane();
	// boot_ns must be set, and must not be later than the backend's current clock.
	CHECK(ctl->boot_ns != 0);
	CHECK(ctl->boot_ns <= lb_now_ns());
}

static void test_get_info(void)
{
	// Fields not named are zero, and the memcmp below covers the whole struct, so any further
	// field or padding must come back as zero too.
	const struct qv_info want = {
		.magic = 0x51564C4E, .abi_version = 2, .lane_size = 16777216,
		.ring_slots = 1024, .qcmsg_size = 64, .off_control = 0,
		.off_objects = 0x010000, .off_msg_rings = 0x410000,
		.off_cell_state = 0x610000, .off_trace = 0x710000,
		.off_correction = 0xB10000, .off_accel = 0xD10000,
	};
	struct qv_info info;
	int round;

	// The second round runs after the control block has been overwritten with 0xA5; identical
	// results show GET_INFO answers from the driver's own constants, not from the lane.
	for (round = 0; round < 2; round++) {
		memset(&info, 0xEE, sizeof(info));
		CHECK_RC(ioc(QV_IOC_GET_INFO, &info), 0);
		CHECK(memcmp(&info, &want, sizeof(want)) == 0);
		/* a process scribbles over the control block: no effect */
		memset(ctl, 0xA5, sizeof(*ctl));
	}
}

static void test_checksum(void)
{
	// One extra byte, so the copy at buf + 1 sits at an odd address.
	unsigned char buf[1 + sizeof(struct qcmsg)];
	struct qcmsg m, z;
	uint32_t base;
	size_t i;

	memset(&z, 0, sizeof(z));
	z.version = 2;
	CHECK_EQ(qv_checksum(&z), ZERO_MSG_SUM);
	/* any alignment gives the same value */
	memcpy(buf + 1, &z, sizeof(z));
	CHECK_EQ(qv_checksum(buf + 1), ZERO_MSG_SUM);

	m = pattern_msg(3);
	base = qv_checksum(&m);
	for (i = 0; i < sizeof(m); i++) {
		struct qcmsg t = m;

		suite_case("byte %zu flipped", i);
		((unsigned char *)&t)[i] ^= 0x01;
		// Bytes 0 to 59 are covered by the checksum, so each one-bit flip must change it. Flips in
		// bytes 60 to 63 must not change it: those bytes are outside the sum.
		if (i < 60)
			CHECK(qv_checksum(&t) != base);
		else
			CHECK_EQ(qv_checksum(&t), base);
	}
}

/*
 * A message submitted and fetched comes back byte for byte, with version 0
 * read as 2 and the checksum recomputed over bytes 0..59.
 */
static void test_round_trip(void)
{
	// checksum_in varies to show that the caller's checksum is always replaced. Only version 0 is
	// rewritten; every other version passes through unchanged.
	static const struct {
		uint16_t version_in;
		uint32_t checksum_in;
		uint16_t version_out;
	} cases[] = {
		{ 0, 0xDEADBEEF, 2 },	/* version 0 becomes 2 */
		{ 2, 0, 2 },
		{ 7, 0x2985AD9E, 7 },	/* other versions are carried */
		{ 0xFFFF, 0xFFFFFFFF, 0xFFFF },
	};
	struct qcmsg zero, got;
	size_t i;

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		struct qcmsg in = pattern_msg((unsigned char)(17 * i)), sent, want;
		// The tail is read before the submit because the record lands in the slot the tail points
		// at. This is in range here, since earlier submits were all fetched.
		uint32_t slot = ctl->in_tail;

		suite_case("version %u", cases[i].version_in);
		in.version = cases[i].version_in;
		in.checksum = cases[i].checksum_in;
		// sent keeps the caller's bytes, to check that SUBMIT writes nothing back into the
		// argument.
		sent = in;
		want = in;
		want.version = cases[i].version_out;
		// The expected checksum is computed after the version default, so the driver's sum must
		// cover the stored version, not the submitted one.
		want.checksum = qv_checksum(&want);

		CHECK_RC(ioc(QV_IOC_SUBMIT, &in), 0);
		CHECK(memcmp(&in, &sent, sizeof(in)) == 0);
		CHECK(memcmp(in_slot(slot), &want, 64) == 0);
		// The 0xCC fill exposes any byte FETCH fails to write.
		memset(&got, 0xCC, sizeof(got));
		CHECK_RC(ioc(QV_IOC_FETCH, &got), 0);
		CHECK(memcmp(&got, &want, sizeof(got)) == 0);
	}
	suite_case("all-zero message");
	memset(&zero, 0, sizeof(zero));
	CHECK_RC(ioc(QV_IOC_SUBMIT, &zero), 0);
	CHECK_RC(ioc(QV_IOC_FETCH, &got), 0);
	CHECK_EQ(got.version, 2);
	CHECK_EQ(got.checksum, ZERO_MSG_SUM);
	CHECK_RC(ioc(QV_IOC_FETCH, &got), -EAGAIN);
	suite_case_done();
	// Four table cases plus the all-zero message make five; the control block's own submit_count
	// must match what GET_STATS reports.
	CHECK_EQ(stats().submit_count, ARRAY_LEN(cases) + 1);
	CHECK_EQ(stats().fetch_count, ARRAY_LEN(cases) + 1);
	CHECK_EQ(ctl->submit_count, ARRAY_LEN(cases) + 1);
}

/* FIFO order holds across many wrap-arounds of the in ring. */
static void test_fifo_wrap(void)
{
	// Failures are summed so that 7000 calls give one CHECK line instead of thousands.
	unsigned int bad = 0;
	uint32_t round, i;

	// Five rounds of 700 make 3500 messages, so both indices pass 1024 three times. Counters
	// round*1000+i never repeat, so a stale or duplicated slot would be caught.
	for (round = 0; round < 5; round++) {
		/* 700 in, 700 out: the indices wrap every ~1.5 rounds */
		for (i = 0; i < 700; i++) {
			struct qcmsg m = msg_with_counter(round * 1000 + i);

			bad += ioc(QV_IOC_SUBMIT, &m) != 0;
		}
		for (i = 0; i < 700; i++) {
			struct qcmsg m;

			bad += ioc(QV_IOC_FETCH, &m) != 0 ||
			       m.counter != round * 1000 + i ||
			       m.checksum != qv_checksum(&m);
		}
	}
	CHECK_EQ(bad, 0);
	// Indices are stored reduced to the ring: 3500 mod 1024 = 428, not a free-running 3500.
	CHECK_EQ(ctl->in_head, 3500 % 1024);
	CHECK_EQ(ctl->in_tail, 3500 % 1024);
}

static void test_in_ring_capacity(void)
{
	struct qcmsg m = pattern_msg(1), out;
	struct qv_stats st;
	int i, refused = 0;

	// 1023 submits fill the ring: it accepts at most 1023 messages in its 1024 slots, so head ==
	// tail can mean only empty.
	for (i = 0; i < 1023; i++) {
		m.counter = (uint32_t)i;
		refused += ioc(QV_IOC_SUBMIT, &m) != 0;
	}
	CHECK_EQ(refused, 0);
	// A refused submit returns -ENOSPC and adds one to drop_count, not to submit_count.
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	st = stats();
	CHECK_EQ(st.submit_count, 1023);
	CHECK_EQ(st.drop_count, 1);
	CHECK_EQ(st.in_depth, 1023);
	CHECK_EQ(st.result_depth, 0);
	// 0x41 is EPOLLIN | EPOLLRDNORM (0x001 | 0x040), reported because the in ring holds messages.
	CHECK_EQ(lb_poll(lb_fd), 0x41);

	/* one fetch, of the oldest, lets exactly one more in */
	CHECK_RC(ioc(QV_IOC_FETCH, &out), 0);
	// FIFO order: the first message taken is the first one submitted, counter 0.
	CHECK_EQ(out.counter, 0);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), -ENOSPC);
	st = stats();
	CHECK_EQ(st.submit_count, 1024);
	CHECK_EQ(st.fetch_count, 1);
	CHECK_EQ(st.drop_count, 2);
	CHECK_EQ(st.in_depth, 1023);
	// After 1024 submits the tail has wrapped to 0, and one fetch moved the head to 1, leaving
	// 1023 queued.
	CHECK_EQ(ctl->in_head, 1);
	CHECK_EQ(ctl->in_tail, 0);
}

// The results ring keeps the in ring's capacity of 1023 but has its own indices. It leaves submit
// and fetch counters and poll alone, and shares drop_count.
static void test_results_ring(void)
{
	struct qcmsg in = pattern_msg(9), got;
	struct qv_stats st;
	int i, refused = 0;

	/* stored exactly as given: no version default, no checksum */
	in.version = 0;
	in.checksum = 0x12345678;
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &in), 0);
	st = stats();
	CHECK_EQ(st.result_depth, 1);
	CHECK_EQ(st.in_depth, 0);
	CHECK_EQ(st.submit_count + st.fetch_count + st.drop_count, 0);
	CHECK(memcmp(out_slot(0), &in, 64) == 0);
	CHECK_EQ(lb_poll(lb_fd), 0);
	CHECK_RC(ioc(QV_IOC_FETCH, &got), -EAGAIN);
	memset(&got, 0xCC, sizeof(got));
	CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &got), 0);
	CHECK(memcmp(&got, &in, sizeof(in)) == 0);
	CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &got), -EAGAIN);
	// out_head advanced to 1 after one fetch, and out_tail is also 1, so the next 1023 emits
	// exactly fill the ring.
	CHECK_EQ(ctl->out_head, 1);

	for (i = 0; i < 1023; i++)
		refused += ioc(QV_IOC_EMIT_RESULT, &in) != 0;
	CHECK_EQ(refused, 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &in), -ENOSPC);
	st = stats();
	CHECK_EQ(st.result_depth, 1023);
	CHECK_EQ(st.drop_count, 1);	/* one drop counter for both rings */
	CHECK_EQ(st.submit_count + st.fetch_count, 0);
	CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &got), 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &in), 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &in), -ENOSPC);
	CHECK_EQ(stats().drop_count, 2);
}

/* poll reports the in ring only, as exactly EPOLLIN | EPOLLRDNORM. */
static void test_poll_mask(void)
{
	struct qcmsg m = pattern_msg(5);

	CHECK_EQ(lb_poll(lb_fd), 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &m), 0);
	CHECK_EQ(lb_poll(lb_fd), 0);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_EQ(lb_poll(lb_fd), 0x41);
	CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_EQ(lb_poll(lb_fd), 0);
}

// The name fills all 24 bytes without a terminator. The driver stores it with byte 23 forced to 0
// (see want) and leaves the caller's record unchanged.
static void test_cell_table(void)
{
	struct qv_cell_rec rec, sent, want;
	uint32_t i;
	int refused = 0;

	memset(&rec, 0, sizeof(rec));
	rec.cell_id = 0x1234;
	rec.cell_type = 0x5678;
	rec.flags = 0x9ABCDEF0;
	memset(rec.name, 'n', sizeof(rec.name));	/* 24 bytes, no NUL */
	sent = rec;
	want = rec;
	want.name[23] = 0;
	CHECK_RC(ioc(QV_IOC_REGISTER_CELL, &rec), 0);
	CHECK(memcmp(&rec, &sent, sizeof(rec)) == 0);
	CHECK(memcmp(cell_at(0), &want, sizeof(want)) == 0);
	CHECK_EQ(ctl->registered_cells, 1);

	/* the same id may be registered again; the table fills upwards */
	for (i = 1; i < QV_MAX_CELLS; i++) {
		rec.cell_id = (uint16_t)i;
		refused += ioc(QV_IOC_REGISTER_CELL, &rec) != 0;
	}
	CHECK_EQ(refused, 0);
	// The last slot, index 32767, holds the last id written, so capacity is 32768 records.
	CHECK_EQ(cell_at(32767)->cell_id, 32767);
	CHECK_RC(ioc(QV_IOC_REGISTER_CELL, &rec), -ENOSPC);
	CHECK_EQ(stats().registered_cells, 32768);
	// A refusal from a table is not counted in drop_count, unlike a refusal from a ring.
	CHECK_EQ(stats().drop_count, 0);
	// 32768 records of 32 bytes fill 0x100000 bytes, the cell region's size, so the first bytes
	// past it belong to the trace region and must stay zero.
	CHECK(region_is(QV_OFF_TRACE, 64, 0));	/* nothing past the table */
}

static void test_object_table(void)
{
	struct qv_object_rec rec, want;
	uint32_t i;
	int refused = 0;

	// Every field is set explicitly; created_counter is overwritten by the driver with a 1-based
	// sequence number.
	rec.object_id = 0xAAAA;
	rec.flags = 0xBBBB;
	rec.size = 0xCCCCCCCC;
	rec.hash_lo = 0x1111111122222222ULL;
	rec.hash_hi = 0x3333333344444444ULL;
	rec.created_counter = 0xFFFFFFFF;	/* replaced by the driver */
	rec.reserved = 0x55555555;
	want = rec;
	want.created_counter = 1;
	CHECK_RC(ioc(QV_IOC_CREATE_OBJECT, &rec), 0);
	// CREATE_OBJECT copies nothing back to the caller, so the caller's record keeps the value it
	// sent.
	CHECK_EQ(rec.created_counter, 0xFFFFFFFF);	/* nothing copied back */
	CHECK(memcmp(object_at(0), &want, sizeof(want)) == 0);

	for (i = 1; i < QV_MAX_OBJECTS; i++) {
		rec.object_id = (uint16_t)i;
		refused += ioc(QV_IOC_CREATE_OBJECT, &rec) != 0;
	}
	CHECK_EQ(refused, 0);
	CHECK_EQ(object_at(1)->created_counter, 2);
	// Sequence numbers are the slot index plus one: slot 999 gets 1000 and slot 131071 gets
	// 131072.
	CHECK_EQ(object_at(999)->created_counter, 1000);
	CHECK_EQ(object_at(131071)->created_counter, 131072);
	CHECK_RC(ioc(QV_IOC_CREATE_OBJECT, &rec), -ENOSPC);
	CHECK_EQ(stats().object_count, 131072);
	CHECK_EQ(stats().drop_count, 0);
	// 131072 records of 32 bytes are 0x400000 bytes, the object region's size, so the first bytes
	// after the table belong to the in ring.
	CHECK(region_is(QV_OFF_IN_RING, 64, 0));	/* nothing past the table */
}

static void test_trace_ring(void)
{
	struct qv_trace_rec rec, want;
	uint64_t t0, t1;
	uint32_t i, refused = 0;

	memset(&rec, 0x3C, sizeof(rec));
	rec.counter = 0;
	rec.timestamp_ns = 0xDEADBEEFDEADBEEFULL;	/* replaced */
	// t0 and t1 bracket the call, so the stored timestamp must come from the driver during the
	// call, not from the caller.
	t0 = lb_now_ns();
	CHECK_RC(ioc(QV_IOC_APPEND_TRACE, &rec), 0);
	t1 = lb_now_ns();
	CHECK(trace_at(0)->timestamp_ns >= t0);
	CHECK(trace_at(0)->timestamp_ns <= t1);
	want = rec;
	want.timestamp_ns = trace_at(0)->timestamp_ns;
	CHECK(memcmp(trace_at(0), &want, sizeof(want)) == 0);
	CHECK_EQ(ctl->trace_tail, 1);
	CHECK_EQ(ctl->trace_count, 1);

	/* 65537 records in all: the newest lands in slot 0 */
	for (i = 1; i <= 65536; i++) {
		rec.counter = i;
		refused += ioc(QV_IOC_APPEND_TRACE, &rec) != 0;
	}
	CHECK_EQ(refused, 0);
	// trace_count keeps counting past the ring size: it is a total of appends, not of records
	// held.
	CHECK_EQ(ctl->trace_count, 65537);
	CHECK_EQ(ctl->trace_tail, 1);
	CHECK_EQ(trace_at(0)->counter, 65536);
	CHECK_EQ(trace_at(1)->counter, 1);
	// Slot 0 was written after slot 65535, so its timestamp must not be earlier.
	CHECK(trace_at(0)->timestamp_ns >= trace_at(65535)->timestamp_ns);
	CHECK_EQ(stats().trace_count, 65537);
	CHECK(region_is(QV_OFF_CORRECTION, 64, 0));	/* nothing past the ring */
}

/* Fill every ring and table a little, and the regions processes own. */
static void dirty_lane(void)
{
	// Leaves one message in each ring, two cells, two objects, two trace records and a fetch_count
	// of 1, plus process-written bytes in several regions, so a reset has something to clear
	// everywhere.
	struct qcmsg m = pattern_msg(2);
	struct qv_cell_rec cell;
	struct qv_object_rec obj;
	struct qv_trace_rec tr;

	memset(&cell, 1, sizeof(cell));
	memset(&obj, 2, sizeof(obj));
	memset(&tr, 3, sizeof(tr));
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_RC(ioc(QV_IOC_EMIT_RESULT, &m), 0);
	CHECK_RC(ioc(QV_IOC_REGISTER_CELL, &cell), 0);
	CHECK_RC(ioc(QV_IOC_REGISTER_CELL, &cell), 0);
	CHECK_RC(ioc(QV_IOC_CREATE_OBJECT, &obj), 0);
	CHECK_RC(ioc(QV_IOC_CREATE_OBJECT, &obj), 0);
	CHECK_RC(ioc(QV_IOC_APPEND_TRACE, &tr), 0);
	CHECK_RC(ioc(QV_IOC_APPEND_TRACE, &tr), 0);
	/* what processes write themselves */
	ctl->health = 7;
	// Fills the rest of the control region past the struct.
	memset(lb_lane + sizeof(*ctl), 0x11, QV_SZ_CONTROL - sizeof(*ctl));
	// A page inside the message-ring region, between 0x410000 and 0x610000.
	memset(lb_lane + 0x430000, 0x22, 0x1000);
	memset(lb_lane + QV_OFF_CORRECTION, 0x5A, QV_SZ_CORRECTION);
	memset(lb_lane + QV_OFF_ACCEL, 0xA5, QV_SZ_ACCEL);
}

static void test_reset(void)
{
	// The previous boot_ns is kept to show that a reset stamps a new, later time.
	uint64_t boot_before = ctl->boot_ns, t;
	struct qcmsg m;

	dirty_lane();
	t = lb_now_ns();
	/* the argument is unused: not even a bad pointer matters */
	CHECK_RC(ioc(QV_IOC_RESET, lb_bad_ptrs[0].ptr), 0);
	check_fresh_lane();
	CHECK(ctl->boot_ns >= t);
	CHECK(ctl->boot_ns > boot_before);
	CHECK(stats_all_zero());
	CHECK_RC(ioc(QV_IOC_FETCH, &m), -EAGAIN);
	CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &m), -EAGAIN);
	CHECK_EQ(lb_poll(lb_fd), 0);
}

/* Records stored while a reset runs, and what the reset still clears. */
struct mid_reset {
	// Set by the callback, to prove lb_during_reset actually ran it.
	bool ran;
	bool still_clearing;	/* the reset had not reached the accel end */
	// Results of the five stores the callback makes, in the order it makes them.
	int rc[5];
};

// MARK fills the last 64 bytes of the accel region. If they still read MARK when the callback
// runs, the reset had not yet cleared the end of the lane.
#define MARK		0xCD
// 0xD10000 + 0x2F0000 - 64 = 0xFFFFC0, the last 64 bytes of the 16 MiB lane.
#define ACCEL_END	(QV_OFF_ACCEL + QV_SZ_ACCEL - 64)

// Stores one record of each kind while the reset is in progress. Designated initialisers zero
// every other field, so name is "mid" with a terminator.
static void store_mid_reset(void *p)
{
	struct mid_reset *mr = p;
	struct qcmsg m = msg_with_counter(4242), r = msg_with_counter(4343);
	struct qv_cell_rec cell = { .cell_id = 42, .name = "mid" };
	struct qv_object_rec obj = { .object_id = 43 };
	struct qv_trace_rec tr = { .object_id = 44, .counter = 45 };

	mr->ran = true;
	mr->rc[0] = ioc(QV_IOC_SUBMIT, &m);
	mr->rc[1] = ioc(QV_IOC_EMIT_RESULT, &r);
	mr->rc[2] = ioc(QV_IOC_REGISTER_CELL, &cell);
	mr->rc[3] = ioc(QV_IOC_CREATE_OBJECT, &obj);
	mr->rc[4] = ioc(QV_IOC_APPEND_TRACE, &tr);
	mr->still_clearing = lb_lane[ACCEL_END] == MARK;
}

/*
 * A reset clears the lane in steps and lets other callers in between;
 * what they store meanwhile survives, and nothing from before the reset is
 * left in the rings and tables or handed out again. Whether a given attempt
 * catches the reset mid-way depends on scheduling in the VM: try a few.
 */
static void test_reset_lets_others_in(void)
{
	struct mid_reset mr;
	int attempt, k;

	// Each attempt checks the outcome in full. The loop stops at the first attempt whose callback
	// ran before the accel end was cleared.
	for (attempt = 0; attempt < 20; attempt++) {
		struct qcmsg got;
		struct qv_stats st;

		suite_case("attempt %d", attempt);
		reset_lane();
		dirty_lane();
		memset(lb_lane + ACCEL_END, MARK, 64);
		memset(&mr, 0, sizeof(mr));
		lb_during_reset(store_mid_reset, &mr);

		CHECK(mr.ran);
		for (k = 0; k < 5; k++)
			CHECK_RC(mr.rc[k], 0);
		st = stats();
		// Exactly one of each kind: everything dirty_lane stored is gone, and only the callback's
		// records remain.
		CHECK_EQ(st.submit_count, 1);
		CHECK_EQ(st.in_depth, 1);
		CHECK_EQ(st.result_depth, 1);
		CHECK_EQ(st.registered_cells, 1);
		CHECK_EQ(st.object_count, 1);
		CHECK_EQ(st.trace_count, 1);
		// fetch_count 0 and health 0 show that dirty_lane's fetch and its health value were
		// cleared too.
		CHECK_EQ(st.drop_count + st.fetch_count + st.health, 0);
		CHECK_EQ(cell_at(0)->cell_id, 42);
		CHECK(strcmp(cell_at(0)->name, "mid") == 0);
		// Slot 1 empty: dirty_lane's second cell did not survive.
		CHECK(region_is(QV_OFF_CELL_STATE + 32, 32, 0));
		CHECK_EQ(object_at(0)->object_id, 43);
		CHECK_EQ(object_at(0)->created_counter, 1);
		CHECK(region_is(QV_OFF_OBJECTS + 32, 32, 0));
		CHECK_EQ(trace_at(0)->counter, 45);
		CHECK(region_is(QV_OFF_TRACE + 64, 64, 0));
		// The process-written regions filled by dirty_lane must be zero, including the MARK bytes,
		// once the reset completes.
		CHECK(region_is(QV_OFF_CORRECTION, QV_SZ_CORRECTION, 0));
		CHECK(region_is(QV_OFF_ACCEL, QV_SZ_ACCEL, 0));
		CHECK(region_is(sizeof(struct qv_control),
				QV_SZ_CONTROL - sizeof(struct qv_control), 0));
		// Only the callback's message is handed out; dirty_lane's queued message must not come
		// back.
		CHECK_RC(ioc(QV_IOC_FETCH, &got), 0);
		CHECK_EQ(got.counter, 4242);
		CHECK_RC(ioc(QV_IOC_FETCH, &got), -EAGAIN);
		CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &got), 0);
		CHECK_EQ(got.counter, 4343);
		CHECK_RC(ioc(QV_IOC_FETCH_RESULT, &got), -EAGAIN);
		if (mr.still_clearing)
			break;
	}
	suite_case_done();
	/* a reset done in one lock hold never lets anyone in before the end */
	CHECK(mr.still_clearing);
}

static void test_mmap(void)
{
	static const struct {
		unsigned long len;
		unsigned long pgoff;
		int expect;
	} cases[] = {
		{ 16 * MIB, 0, 0 },
		{ PAGE, 0, 0 },
		{ 2 * PAGE, 0, 0 },
		{ 16 * MIB + PAGE, 0, -EINVAL },
		{ PAGE, 1, -EINVAL },
		{ 2 * PAGE, 1, -EINVAL },
		{ 16 * MIB - PAGE, 1, -EINVAL },
		{ PAGE, 4096, -EINVAL },
	};
	size_t i;

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		int err = 0;
		void *p;

		suite_case("%lu bytes at page %lu", cases[i].len, cases[i].pgoff);
		p = lb_mmap(lb_fd, cases[i].len, cases[i].pgoff,
			    PROT_READ | PROT_WRITE, &err);
		// A successful map is folded into 0, so success and error codes compare the same way.
		CHECK_RC(p ? 0 : err, cases[i].expect);
		if (!p)
			continue;
		/* a mapping shows the start of the lane, shared */
		CHECK_EQ(((struct qv_control *)p)->magic, QV_LANE_MAGIC);
		((struct qv_control *)p)->health = 0x5151;
		CHECK_EQ(ctl->health, 0x5151);
		ctl->health = 0;
		lb_munmap(p, cases[i].len);
	}
}

/* The lane is data: it is never mapped executable, not even later. */
static void test_mmap_never_exec(void)
{
	// Any protection that includes PROT_EXEC is refused with -EPERM at mmap time.
	static const int refused[] = {
		PROT_READ | PROT_EXEC, PROT_READ | PROT_WRITE | PROT_EXEC,
		PROT_EXEC,
	};
	size_t i;
	int err;
	void *p;

	for (i = 0; i < ARRAY_LEN(refused); i++) {
		suite_case("prot 0x%x", refused[i]);
		err = 0;
		p = lb_mmap(lb_fd, PAGE, 0, refused[i], &err);
		CHECK(p == NULL);
		CHECK_RC(err, -EPERM);
		// Unmaps in case an exec mapping was granted, so a failure does not leave it mapped.
		if (p)
			lb_munmap(p, PAGE);
	}
	suite_case("mprotect");
	err = 0;
	p = lb_mmap(lb_fd, PAGE, 0, PROT_READ | PROT_WRITE, &err);
	CHECK(p != NULL);
	if (!p)
		return;
	// Adding exec later through mprotect fails with -EACCES, while dropping write access is still
	// allowed.
	CHECK_RC(lb_mprotect(p, PAGE, PROT_READ | PROT_EXEC), -EACCES);
	CHECK_RC(lb_mprotect(p, PAGE, PROT_READ), 0);
	lb_munmap(p, PAGE);
}

static void test_unknown_commands(void)
{
	// Each entry differs from a valid command in number, direction, size or type, as packed by the
	// _IOC macros. ORing in 0x40000000 adds the write direction bit to a read command.
	static const unsigned int cmds[] = {
		_IO('Q', 11),
		_IOR('Q', 11, struct qcmsg),
		_IOW('Q', 11, struct qcmsg),
		_IO('Q', 0),
		_IOW('Q', 1, struct qv_info),		/* wrong direction */
		_IOWR('Q', 1, struct qv_info),
		_IOR('Q', 1, struct qcmsg),		/* wrong size */
		_IOC(_IOC_READ, 'Q', 1, 64),
		_IOR('Q', 2, struct qcmsg),
		_IOWR('Q', 2, struct qcmsg),
		_IOW('Q', 2, struct qv_cell_rec),
		_IOC(_IOC_WRITE, 'Q', 2, 32),
		_IOW('Q', 4, int),
		_IOR('Q', 4, struct qv_stats),
		_IOW('Q', 5, struct qv_stats),
		_IOC(_IOC_READ, 'Q', 5, 48),
		_IO('Q', 10),
		_IOR('Q', 10, struct qv_trace_rec) | 0x40000000u,
		_IOW('R', 2, struct qcmsg),		/* wrong type */
		_IOR('R', 1, struct qv_info),
		0x0000510B, 0, 0xFFFFFFFF,	/* (0x00000002 is the VFS's FIGETBSZ) */
		0x00015104,				/* RESET with a size */
	};
	// A large zeroed buffer, so a command that wrongly copies in any of these sizes reads valid
	// memory.
	unsigned char buf[4096];
	struct qcmsg m = pattern_msg(4);
	size_t i;

	/* something a misread command could change */
	CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
	for (i = 0; i < ARRAY_LEN(cmds); i++) {
		struct qv_control before;

		suite_case("0x%08x", cmds[i]);
		// Only the control block is compared before and after each unknown command.
		memcpy(&before, ctl, sizeof(before));
		memset(buf, 0, sizeof(buf));
		CHECK_RC(ioc(cmds[i], buf), -ENOTTY);
		CHECK(memcmp(&before, ctl, sizeof(before)) == 0);
	}
	// Unknown commands are refused before the argument is examined, even when it is NULL.
	CHECK_RC(ioc(0x0000510B, NULL), -ENOTTY);
}

/*
 * A bad argument pointer gives -EFAULT. Copies from the caller change
 * nothing; a fetch whose copy to the caller fails still takes the message.
 */
static void test_bad_pointers(void)
{
	// consumes marks the fetches, whose failure happens while copying out, after the message has
	// been taken.
	static const struct {
		unsigned int cmd;
		bool consumes;
	} cases[] = {
		{ QV_IOC_GET_INFO, false },
		{ QV_IOC_SUBMIT, false },
		{ QV_IOC_FETCH, true },
		{ QV_IOC_GET_STATS, false },
		{ QV_IOC_REGISTER_CELL, false },
		{ QV_IOC_CREATE_OBJECT, false },
		{ QV_IOC_APPEND_TRACE, false },
		{ QV_IOC_EMIT_RESULT, false },
		{ QV_IOC_FETCH_RESULT, true },
	};
	size_t i, p;

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		for (p = 0; p < lb_nbad_ptrs; p++) {
			unsigned int cmd = cases[i].cmd;
			unsigned char *before;
			struct qv_stats st;

			suite_case("command 0x%08x, %s", cmd, lb_bad_ptrs[p].name);
			// Every combination starts from a reset lane holding one message in each ring.
			reset_lane();
			queue_one_each();
			before = snapshot_lane();
			CHECK(before != NULL);
			if (!before)
				return;
			CHECK_RC(ioc(cmd, lb_bad_ptrs[p].ptr), -EFAULT);
			if (!cases[i].consumes) {
				// A command that fails while copying in must leave every byte of the lane as it
				// was.
				CHECK(memcmp(before, lb_lane, QV_LANE_SIZE) == 0);
				free(before);
				continue;
			}
			free(before);
			st = stats();
			// A failed FETCH still takes the in-ring message but leaves the results ring; a failed
			// FETCH_RESULT does the reverse.
			if (cmd == QV_IOC_FETCH) {
				CHECK_EQ(st.in_depth, 0);
				CHECK_EQ(st.fetch_count, 1);
				CHECK_EQ(st.result_depth, 1);
			} else {
				CHECK_EQ(st.result_depth, 0);
				CHECK_EQ(st.in_depth, 1);
				CHECK_EQ(st.fetch_count, 0);
			}
		}
	}
}

/*
 * A file opened read-only may look but not change: the commands that
 * change the lane give -EBADF and leave it as it was. A write-only file
 * may use every command.
 */
static void test_access_by_open_mode(void)
{
	static const struct {
		unsigned int cmd;
		bool changes;
	} cmds[] = {
		{ QV_IOC_GET_INFO, false },
		{ QV_IOC_GET_STATS, false },
		{ QV_IOC_SUBMIT, true },
		{ QV_IOC_FETCH, true },
		{ QV_IOC_RESET, true },
		{ QV_IOC_REGISTER_CELL, true },
		{ QV_IOC_CREATE_OBJECT, true },
		{ QV_IOC_APPEND_TRACE, true },
		{ QV_IOC_EMIT_RESULT, true },
		{ QV_IOC_FETCH_RESULT, true },
	};
	unsigned char *before;
	int ro, wo, err = 0;
	size_t i;
	void *p;

	ro = lb_open(O_RDONLY);
	wo = lb_open(O_WRONLY);
	// lb_open returns a negative value on failure, and the test stops there.
	CHECK(ro >= 0 && wo >= 0);
	if (ro < 0 || wo < 0)
		return;
	// Queued through the main descriptor, so read-only fetches would have something to take if
	// they were allowed.
	queue_one_each();
	before = snapshot_lane();
	CHECK(before != NULL);
	// If the snapshot failed, the read-only command checks are skipped rather than compared
	// against NULL.
	for (i = 0; before && i < ARRAY_LEN(cmds); i++) {
		struct qcmsg arg = msg_with_counter(7);

		suite_case("read-only, command 0x%08x", cmds[i].cmd);
		CHECK_RC(lb_ioctl(ro, cmds[i].cmd, &arg),
			 cmds[i].changes ? -EBADF : 0);
		CHECK(memcmp(before, lb_lane, QV_LANE_SIZE) == 0);
	}
	free(before);
	suite_case("read-only, poll and mmap");
	// A read-only descriptor still sees the in ring: poll reports 0x41 for the message queued
	// above.
	CHECK_EQ(lb_poll(ro), 0x41);
	p = lb_mmap(ro, PAGE, 0, PROT_READ, &err);
	CHECK(p != NULL);
	if (p) {
		CHECK_EQ(((struct qv_control *)p)->magic, QV_LANE_MAGIC);
		lb_munmap(p, PAGE);
	}
	// In table order the write-only descriptor submits, fetches, resets, then registers, creates,
	// appends, emits and fetches that result, so every call has what it needs and must return 0.
	for (i = 0; i < ARRAY_LEN(cmds); i++) {
		struct qcmsg arg = msg_with_counter(7);

		suite_case("write-only, command 0x%08x", cmds[i].cmd);
		CHECK_RC(lb_ioctl(wo, cmds[i].cmd, &arg), 0);
	}
	suite_case_done();
	/* what the write-only file did after its own reset */
	CHECK_EQ(stats().registered_cells, 1);
	CHECK_EQ(stats().object_count, 1);
	CHECK_EQ(stats().trace_count, 1);
	lb_close(ro);
	lb_close(wo);
}

/*
 * A process may write anything into the control block. Ring indices are
 * reduced to their ring on every use, counts at or past capacity mean
 * "full", and the driver writes back only in-range values.
 */
#define POLL	0u	/* pseudo command: call poll() */

static void test_hostile_indices(void)
{
	// Each case writes up to two raw u32 values into the control block, runs one command, then
	// checks one control word and, when slot is non-zero, where the record landed.
	static const struct {
		const char *name;
		struct { size_t off; uint32_t val; } set[2];
		unsigned int cmd;
		int expect;
		size_t check_off;	/* u32 in the control block ... */
		uint32_t check_val;	/* ... must read this afterwards */
		size_t slot;		/* lane offset the record must land at */
	} cases[] = {
		{ "in_tail far out", { { CTL(in_tail), 0xFFFF0405 } },
		  QV_IOC_SUBMIT, 0, CTL(in_tail), 6, QV_OFF_IN_RING + 5 * 64 },
		{ "in ring full after masking",
		  { { CTL(in_tail), 0x405 }, { CTL(in_head), 0xFFFFF806 } },
		  QV_IOC_SUBMIT, -ENOSPC, CTL(drop_count), 1, 0 },
		{ "in_head far out", { { CTL(in_head), 0xDEADBEEF } },
		  QV_IOC_FETCH, 0, CTL(in_head), (0xDEADBEEF & 1023) + 1, 0 },
		{ "in ring empty after masking",
		  { { CTL(in_head), 0x400 }, { CTL(in_tail), 0x800 } },
		  QV_IOC_FETCH, -EAGAIN, CTL(fetch_count), 0, 0 },
		{ "poll masks in_head", { { CTL(in_head), 0x400 } },
		  POLL, 0, CTL(in_head), 0x400, 0 },
		{ "poll masks in_tail", { { CTL(in_tail), 0xFFFFFC00 } },
		  POLL, 0, CTL(in_tail), 0xFFFFFC00, 0 },
		{ "out_tail far out", { { CTL(out_tail), 0x80000003 } },
		  QV_IOC_EMIT_RESULT, 0, CTL(out_tail), 4,
		  QV_OFF_OUT_RING + 3 * 64 },
		{ "out ring full after masking",
		  { { CTL(out_head), 5 }, { CTL(out_tail), 0x1004 } },
		  QV_IOC_EMIT_RESULT, -ENOSPC, CTL(drop_count), 1, 0 },
		{ "out_head far out", { { CTL(out_head), 0xFFFFFFFF } },
		  QV_IOC_FETCH_RESULT, 0, CTL(out_head), 0, 0 },
		{ "trace_tail all ones", { { CTL(trace_tail), 0xFFFFFFFF } },
		  QV_IOC_APPEND_TRACE, 0, CTL(trace_tail), 0,
		  QV_OFF_TRACE + 65535 * 64 },
		{ "trace_tail past ring", { { CTL(trace_tail), 0x12345 } },
		  QV_IOC_APPEND_TRACE, 0, CTL(trace_tail), 0x2346,
		  QV_OFF_TRACE + 0x2345 * 64 },
		{ "registered_cells all ones",
		  { { CTL(registered_cells), 0xFFFFFFFF } },
		  QV_IOC_REGISTER_CELL, -ENOSPC, CTL(registered_cells),
		  0xFFFFFFFF, 0 },
		{ "registered_cells at capacity",
		  { { CTL(registered_cells), 32768 } },
		  QV_IOC_REGISTER_CELL, -ENOSPC, CTL(drop_count), 0, 0 },
		{ "registered_cells one below capacity",
		  { { CTL(registered_cells), 32767 } },
		  QV_IOC_REGISTER_CELL, 0, CTL(registered_cells), 32768,
		  QV_OFF_CELL_STATE + 32767 * 32 },
		{ "object_count sign bit", { { CTL(object_count), 0x80000000 } },
		  QV_IOC_CREATE_OBJECT, -ENOSPC, CTL(object_count),
		  0x80000000, 0 },
		{ "object_count one below capacity",
		  { { CTL(object_count), 131071 } },
		  QV_IOC_CREATE_OBJECT, 0, CTL(object_count), 131072,
		  QV_OFF_OBJECTS + 131071 * 32 },
	};
	unsigned char arg[64];
	size_t i, k;

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		uint32_t v;
		int ret;

		suite_case("%s", cases[i].name);
		reset_lane();
		// Offset 0 is the magic word, never a target here, so a zero offset marks an unused set
		// entry.
		for (k = 0; k < 2; k++)
			if (cases[i].set[k].off)
				memcpy(lb_lane + cases[i].set[k].off,
				       &cases[i].set[k].val, 4);
		// Records are built from the 0x5C fill, so byte 2 of the landed record must read 0x5C.
		memset(arg, 0x5C, sizeof(arg));
		if (cases[i].cmd == POLL)
			ret = lb_poll(lb_fd);
		else
			ret = ioc(cases[i].cmd, arg);
		CHECK_RC(ret, cases[i].expect);
		memcpy(&v, lb_lane + cases[i].check_off, 4);
		CHECK_EQ(v, cases[i].check_val);
		/* byte 2 of every record type is carried unchanged */
		if (cases[i].slot)
			CHECK_EQ(lb_lane[cases[i].slot + 2], 0x5C);
	}
}

/* Marks written around the driver's regions to detect stray writes. */
static const struct {
	// Regions the commands must never write: the rest of the control region, the gap from the end
	// of the 1024-slot out ring to the cell table, and the correction and accel regions.
	size_t off, len;
} sentinels[] = {
	{ sizeof(struct qv_control), QV_SZ_CONTROL - sizeof(struct qv_control) },
	{ QV_OFF_OUT_RING + 64 * 1024, QV_OFF_CELL_STATE - QV_OFF_OUT_RING - 64 * 1024 },
	{ QV_OFF_CORRECTION, QV_SZ_CORRECTION },
	{ QV_OFF_ACCEL, QV_SZ_ACCEL },
};
#define SENTINEL 0x6B

// The only results a command may give, whatever the control block holds.
static bool is_plain_rc(int r)
{
	return r == 0 || r == -ENOSPC || r == -EAGAIN;
}

/*
 * One control-block field at a time set to an extreme value: every command
 * twice (the second call sees what the first left), no write outside the
 * rings and tables, the capacity checks hold, and a reset recovers.
 */
static void test_hostile_fields(void)
{
	static const struct {
		const char *name;
		size_t off;
		int width;
		// width 4 copies the first four bytes of value, which are its low half on a little-endian
		// host.
		uint64_t value;
	} cases[] = {
		{ "in_head huge", CTL(in_head), 4, 0xFFFFFFFF },
		{ "in_tail huge", CTL(in_tail), 4, 0x80000000 },
		{ "in_tail 1024", CTL(in_tail), 4, 1024 },
		{ "out_head huge", CTL(out_head), 4, 0x7FFFFFFF },
		{ "out_tail huge", CTL(out_tail), 4, 0xFFFFFFFE },
		{ "out_tail 1024", CTL(out_tail), 4, 1024 },
		{ "registered_cells 32768", CTL(registered_cells), 4, 32768 },
		{ "registered_cells huge", CTL(registered_cells), 4, 0xFFFFFFFF },
		{ "registered_cells 2^31", CTL(registered_cells), 4, 0x80000000 },
		{ "object_count 131072", CTL(object_count), 4, 131072 },
		{ "object_count huge", CTL(object_count), 4, 0xFFFFFFFF },
		{ "trace_tail huge", CTL(trace_tail), 4, 0xFFFFFFFF },
		{ "trace_tail 65536", CTL(trace_tail), 4, 65536 },
		{ "submit_count max", CTL(submit_count), 8, UINT64_MAX },
		{ "trace_count max", CTL(trace_count), 8, UINT64_MAX },
		{ "health set", CTL(health), 4, 0xA5A5A5A5 },
	};
	size_t i, k;

	for (i = 0; i < ARRAY_LEN(cases); i++) {
		struct qcmsg m = msg_with_counter(9);
		struct qv_cell_rec c = { .cell_id = 9 };
		struct qv_object_rec o = { .object_id = 9 };
		struct qv_trace_rec t = { .object_id = 9 };
		struct qv_stats s;
		struct qv_info info;
		int rc[9], round;

		suite_case("%s", cases[i].name);
		reset_lane();
		for (k = 0; k < ARRAY_LEN(sentinels); k++)
			memset(lb_lane + sentinels[k].off, SENTINEL, sentinels[k].len);
		// Messages are queued before the field is set, so fetches meet the hostile value with data
		// present.
		queue_one_each();
		memcpy(lb_lane + cases[i].off, &cases[i].value, cases[i].width);

		// rc is overwritten in each round, so the checks after the loop see only the second
		// round's results.
		for (round = 0; round < 2; round++) {
			rc[0] = ioc(QV_IOC_SUBMIT, &m);
			rc[1] = ioc(QV_IOC_FETCH, &m);
			rc[2] = ioc(QV_IOC_EMIT_RESULT, &m);
			rc[3] = ioc(QV_IOC_FETCH_RESULT, &m);
			rc[4] = ioc(QV_IOC_REGISTER_CELL, &c);
			rc[5] = ioc(QV_IOC_CREATE_OBJECT, &o);
			rc[6] = ioc(QV_IOC_APPEND_TRACE, &t);
			rc[7] = ioc(QV_IOC_GET_STATS, &s);
			rc[8] = ioc(QV_IOC_GET_INFO, &info);
			for (k = 0; k < 9; k++)
				CHECK(is_plain_rc(rc[k]));
			CHECK_RC(rc[7], 0);
			CHECK_RC(rc[8], 0);
			// poll may report EPOLLIN | EPOLLRDNORM or nothing, never any other bit.
			CHECK((lb_poll(lb_fd) & ~0x41) == 0);
		}
		for (k = 0; k < ARRAY_LEN(sentinels); k++)
			CHECK(region_is(sentinels[k].off, sentinels[k].len, SENTINEL));
		// A count at or past capacity must still be read as full after the first round's calls.
		if (cases[i].off == CTL(registered_cells) && cases[i].value >= 32768)
			CHECK_RC(rc[4], -ENOSPC);
		if (cases[i].off == CTL(object_count) && cases[i].value >= 131072)
			CHECK_RC(rc[5], -ENOSPC);
		CHECK(s.in_depth < 1024 && s.result_depth < 1024);
		if (cases[i].off == CTL(health))
			CHECK_EQ(s.health, (uint32_t)cases[i].value);
		CHECK(info.magic == QV_LANE_MAGIC && info.qcmsg_size == 64);

		// A reset must recover from any of these values: a fresh layout and a working round trip.
		reset_lane();
		check_fresh_lane();
		m = msg_with_counter(77);
		CHECK_RC(ioc(QV_IOC_SUBMIT, &m), 0);
		CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
		CHECK_EQ(m.counter, 77);
	}
	suite_case("whole control block 0xFF");
	// This also overwrites the magic and layout words, not only indices and counts.
	memset(ctl, 0xFF, sizeof(*ctl));
	{
		struct qcmsg m = msg_with_counter(1);
		struct qv_stats s;

		CHECK(is_plain_rc(ioc(QV_IOC_SUBMIT, &m)));
		CHECK(is_plain_rc(ioc(QV_IOC_FETCH, &m)));
		CHECK_RC(ioc(QV_IOC_GET_STATS, &s), 0);
	}
	reset_lane();
	check_fresh_lane();
}

/* Every command against control blocks full of extreme values at once. */
static void test_hostile_sweep(void)
{
	// Values at and around ring, table and trace capacities and at the sign bit; one is reduced,
	// shifted or complemented per field below.
	static const uint32_t values[] = {
		0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 1024, 1023, 65536,
		32768, 131072, 0x00010400,
	};
	static const unsigned int cmds[] = {
		QV_IOC_SUBMIT, QV_IOC_FETCH, QV_IOC_GET_STATS,
		QV_IOC_REGISTER_CELL, QV_IOC_CREATE_OBJECT,
		QV_IOC_APPEND_TRACE, QV_IOC_EMIT_RESULT, QV_IOC_FETCH_RESULT,
		QV_IOC_GET_INFO,
	};
	unsigned char arg[64];
	size_t v, c;

	for (v = 0; v < ARRAY_LEN(values); v++) {
		for (c = 0; c < ARRAY_LEN(cmds); c++) {
			struct qv_stats st;

			suite_case("value 0x%x, command 0x%08x", values[v], cmds[c]);
			// The fields are rewritten before every command but not reset between commands, so
			// counters and records pile up. in_tail gets the complement so head and tail differ:
			// value 1024 gives head 0 and tail 1023 after reduction.
			ctl->in_head = values[v];
			ctl->in_tail = ~values[v];
			ctl->out_head = values[v] >> 1;
			ctl->out_tail = values[v];
			ctl->registered_cells = values[v];
			ctl->object_count = values[v];
			ctl->trace_tail = values[v];
			memset(arg, 0x77, sizeof(arg));
			CHECK(is_plain_rc(ioc(cmds[c], arg)));
			CHECK((lb_poll(lb_fd) & ~0x41) == 0);
			st = stats();
			CHECK(st.in_depth < 1024 && st.result_depth < 1024);
		}
	}
}

/*
 * Several producers submitting at once while this one fetches: no message
 * is lost or duplicated, each producer's messages stay in order, and every
 * refusal is counted once.
 */
#define PRODUCERS	3
#define PER_PRODUCER	3000

// Runs beside the consumer through lb_spawn. Each message carries idx in source_cell and its
// sequence number in counter. It returns 0 on success, 100 on an unexpected error, 101 if the ring
// never drained, and 102 if the final trace append failed.
static int producer(int idx)
{
	unsigned long refused = 0, in_a_row = 0;
	struct qv_trace_rec t;
	uint32_t i;

	// in_a_row resets on every success, so the 2,000,000 limit applies only to consecutive
	// refusals.
	for (i = 0; i < PER_PRODUCER && in_a_row < 2000000;) {
		struct qcmsg m = msg_with_counter(i);
		int r;

		m.source_cell = (uint16_t)idx;
		r = ioc(QV_IOC_SUBMIT, &m);
		if (r == 0) {
			i++;
			in_a_row = 0;
		} else if (r == -ENOSPC) {
			refused++;
			in_a_row++;
			sched_yield();
		} else {
			return 100;
		}
	}
	if (i < PER_PRODUCER)
		return 101;	/* the ring never drained */
	/* report the refusals through the trace ring */
	memset(&t, 0, sizeof(t));
	t.object_id = (uint16_t)idx;
	t.counter = (uint32_t)refused;
	// The refusal count travels in the counter of a trace record tagged with idx, for the consumer
	// to add up.
	return ioc(QV_IOC_APPEND_TRACE, &t) ? 102 : 0;
}

static void test_concurrent_producers(void)
{
	uint32_t next[PRODUCERS] = { 0 };
	unsigned int got = 0, bad = 0, idle = 0, i;
	unsigned long long drops = 0;
	long workers[PRODUCERS];
	struct qv_stats s;
	int p;

	for (p = 0; p < PRODUCERS; p++)
		workers[p] = lb_spawn(producer, p);
	// The consumer stops after all 9000 messages or 20,000,000 empty fetches in total; idle is
	// never reset.
	while (got < PRODUCERS * PER_PRODUCER && idle < 20000000) {
		struct qcmsg m;
		int r = ioc(QV_IOC_FETCH, &m);

		if (r == -EAGAIN) {
			idle++;
			sched_yield();
			continue;
		}
		// A message is bad if its fetch failed, its producer index is out of range, it is out of
		// order for its producer, or its checksum does not match.
		if (r != 0 || m.source_cell >= PRODUCERS ||
		    m.counter != next[m.source_cell] ||
		    m.checksum != qv_checksum(&m))
			bad++;
		// next follows the counter actually received, so one skipped or repeated message is
		// counted once, not again for every later one.
		if (r == 0 && m.source_cell < PRODUCERS)
			next[m.source_cell] = m.counter + 1;
		got++;
	}
	for (p = 0; p < PRODUCERS; p++) {
		suite_case("producer %d", p);
		CHECK_EQ(lb_join(workers[p]), 0);
	}
	suite_case_done();
	CHECK_EQ(got, PRODUCERS * PER_PRODUCER);
	CHECK_EQ(bad, 0);
	// Reads slots 0 to 2, where the producers' reports land when the trace ring starts empty.
	for (i = 0; i < ctl->trace_count && i < PRODUCERS; i++)
		drops += trace_at(i)->counter;
	s = stats();
	// Each -ENOSPC a producer saw must appear in drop_count exactly once.
	CHECK_EQ(s.drop_count, drops);
	CHECK_EQ(s.submit_count, PRODUCERS * PER_PRODUCER);
	CHECK_EQ(s.fetch_count, PRODUCERS * PER_PRODUCER);
	CHECK_EQ(s.in_depth, 0);
}

/* Every open file reaches the one lane. */
static void test_one_lane_for_all(void)
{
	struct qcmsg m = msg_with_counter(31337);
	// A second descriptor: what it submits must be fetchable through the main one.
	int h = lb_open(O_RDWR);

	CHECK(h >= 0);
	if (h < 0)
		return;
	CHECK_RC(lb_ioctl(h, QV_IOC_SUBMIT, &m), 0);
	lb_close(h);
	memset(&m, 0, sizeof(m));
	CHECK_RC(ioc(QV_IOC_FETCH, &m), 0);
	CHECK_EQ(m.counter, 31337);
}

// Tests run in this order on one shared lane, and several start from a reset or from state earlier
// tests leave.
const struct suite_test suite_tests[] = {
	{ "fresh lane after load", test_fresh_lane },	/* must stay first */
	{ "get info", test_get_info },
	{ "message checksum", test_checksum },
	{ "submit/fetch round trip", test_round_trip },
	{ "in ring FIFO across wrap-around", test_fifo_wrap },
	{ "in ring capacity", test_in_ring_capacity },
	{ "results ring", test_results_ring },
	{ "poll mask", test_poll_mask },
	{ "cell table", test_cell_table },
	{ "object table", test_object_table },
	{ "trace ring", test_trace_ring },
	{ "reset", test_reset },
	{ "reset lets others in", test_reset_lets_others_in },
	{ "mmap", test_mmap },
	{ "mmap never executable", test_mmap_never_exec },
	{ "unknown commands", test_unknown_commands },
	{ "bad argument pointers", test_bad_pointers },
	{ "access by open mode", test_access_by_open_mode },
	{ "hostile indices", test_hostile_indices },
	{ "hostile control-block fields", test_hostile_fields },
	{ "hostile value sweep", test_hostile_sweep },
	{ "concurrent producers", test_concurrent_producers },
	{ "one lane for every open file", test_one_lane_for_all },
};
// Number of entries in suite_tests, passed to suite_run as n.
const size_t suite_ntests = ARRAY_LEN(suite_tests);
