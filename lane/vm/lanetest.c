// SPDX-License-Identifier: GPL-2.0
/*
 * lanetest - checks the qorvane lane driver through /dev/qorvane.
 *
 * Runs inside the test VM right after the module is loaded (the first group
 * relies on a freshly loaded lane). Prints one line per check and a final
 * "N passed, M failed"; exits 0 only when nothing failed.
 *
 *   lanetest [--dev PATH]          run the checks
 *   lanetest [--dev PATH] bench    print round-trip throughput numbers
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qorvane_uapi.h"

#define PAGE 4096u
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* Known checksum of a message whose bytes 0..59 are zero but version 2. */
#define ZERO_MSG_CHECKSUM 0x2985AD9Eu

static const char *dev_path = "/dev/qorvane";
static int fd = -1;
static unsigned char *lane;              /* the 16 MiB mapping */
static struct qv_control *ctl;           /* == (struct qv_control *)lane */
static unsigned passed, failed;

/* ------------------------------------------------------------------------ */
/* Reporting                                                                */

static void check(int cond, const char *name, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static void check(int cond, const char *name, const char *fmt, ...)
{
	if (cond) {
		passed++;
		printf("ok   %s\n", name);
	} else {
		va_list ap;

		failed++;
		printf("FAIL %s: ", name);
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
		printf("\n");
	}
	fflush(stdout);
}

#define CHECK_EQ(name, got, want)                                            \
	do {                                                                 \
		unsigned long long g_ = (unsigned long long)(got);           \
		unsigned long long w_ = (unsigned long long)(want);          \
		check(g_ == w_, (name), "got %llu (0x%llx), want %llu (0x%llx)", \
		      g_, g_, w_, w_);                                       \
	} while (0)

static void group(const char *name)
{
	printf("-- %s\n", name);
	fflush(stdout);
}

/* ------------------------------------------------------------------------ */
/* Device access                                                            */

/* ioctl as 0 or -errno, the convention of the driver itself. */
static int qioctl(unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

static const char *errname(int r)
{
	switch (r) {
	case 0: return "0";
	case -EFAULT: return "-EFAULT";
	case -ENOSPC: return "-ENOSPC";
	case -EAGAIN: return "-EAGAIN";
	case -ENOTTY: return "-ENOTTY";
	case -EINVAL: return "-EINVAL";
	case -ENOMEM: return "-ENOMEM";
	default: return "other";
	}
}

#define CHECK_RC(name, got, want)                                            \
	do {                                                                 \
		int g_ = (got), w_ = (want);                                 \
		check(g_ == w_, (name), "got %d (%s), want %d (%s)", g_,     \
		      errname(g_), w_, errname(w_));                         \
	} while (0)

static struct qv_stats stats(void)
{
	struct qv_stats s;

	memset(&s, 0xA5, sizeof(s));
	if (qioctl(QV_IOC_GET_STATS, &s) != 0) {
		printf("FAIL GET_STATS itself failed: %s\n", strerror(errno));
		failed++;
	}
	return s;
}

static void reset_lane(void)
{
	int r = qioctl(QV_IOC_RESET, NULL);

	if (r != 0) {
		printf("FAIL RESET failed: %d\n", r);
		failed++;
	}
}

static uint64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static struct qcmsg *in_slot(unsigned i)
{
	return (struct qcmsg *)(lane + QV_OFF_IN_RING + QV_QCMSG_SIZE * i);
}

static struct qcmsg *out_slot(unsigned i)
{
	return (struct qcmsg *)(lane + QV_OFF_OUT_RING + QV_QCMSG_SIZE * i);
}

static struct qv_cell_rec *cell_at(unsigned i)
{
	return (struct qv_cell_rec *)(lane + QV_OFF_CELL_STATE +
				      QV_CELL_REC_SIZE * i);
}

static struct qv_object_rec *object_at(unsigned i)
{
	return (struct qv_object_rec *)(lane + QV_OFF_OBJECTS +
					QV_OBJECT_REC_SIZE * i);
}

static struct qv_trace_rec *trace_at(unsigned i)
{
	return (struct qv_trace_rec *)(lane + QV_OFF_TRACE +
				       QV_TRACE_REC_SIZE * i);
}

static struct qcmsg msg_with_counter(uint32_t counter)
{
	struct qcmsg m;

	memset(&m, 0, sizeof(m));
	m.version = 2;
	m.counter = counter;
	return m;
}

static int poll_now(void)
{
	struct pollfd p = { .fd = fd, .events = POLLIN | POLLRDNORM | POLLOUT };

	if (poll(&p, 1, 0) < 0)
		return -1;
	return p.revents;
}

/* True when every byte of [off, off+len) of the lane equals b. */
static int region_is(size_t off, size_t len, unsigned char b)
{
	for (size_t i = 0; i < len; i++)
		if (lane[off + i] != b)
			return 0;
	return 1;
}

/* ------------------------------------------------------------------------ */
/* Groups of checks                                                         */

/* Runs first: the lane is as the module load left it. */
static void test_fresh_lane(void)
{
	struct qv_stats s, zero;
	struct qcmsg m;
	uint64_t t = now_ns();

	group("fresh lane after load");
	memset(&zero, 0, sizeof(zero));
	s = stats();
	check(memcmp(&s, &zero, sizeof(s)) == 0, "fresh: stats all zero",
	      "submit=%llu fetch=%llu drop=%llu in_depth=%u health=%u cells=%u objects=%u trace=%llu result_depth=%u reserved=%u",
	      (unsigned long long)s.submit_count,
	      (unsigned long long)s.fetch_count,
	      (unsigned long long)s.drop_count, s.in_depth, s.health,
	      s.registered_cells, s.object_count,
	      (unsigned long long)s.trace_count, s.result_depth, s.reserved);
	CHECK_RC("fresh: fetch gives EAGAIN", qioctl(QV_IOC_FETCH, &m), -EAGAIN);
	CHECK_RC("fresh: fetch-result gives EAGAIN",
		 qioctl(QV_IOC_FETCH_RESULT, &m), -EAGAIN);
	CHECK_EQ("fresh: poll gives 0", poll_now(), 0);
	CHECK_EQ("fresh: control magic", ctl->magic, QV_LANE_MAGIC);
	check(lane[0] == 0x4E && lane[1] == 0x4C && lane[2] == 0x56 &&
	      lane[3] == 0x51, "fresh: magic bytes in memory 4E 4C 56 51",
	      "got %02x %02x %02x %02x", lane[0], lane[1], lane[2], lane[3]);
	CHECK_EQ("fresh: control abi_version", ctl->abi_version, QV_ABI_VERSION);
	check(ctl->boot_ns != 0 && ctl->boot_ns <= t, "fresh: boot_ns is a past monotonic time",
	      "boot_ns=%llu now=%llu", (unsigned long long)ctl->boot_ns,
	      (unsigned long long)t);
	check(region_is(QV_CONTROL_SIZE, QV_LANE_SIZE - QV_CONTROL_SIZE, 0),
	      "fresh: lane beyond the control block is zero", "non-zero byte found");
}

static void test_control_layout(void)
{
	static const struct {
		const char *name;
		size_t off;
		uint32_t want;
	} words[] = {
		{ "magic", 0, QV_LANE_MAGIC },
		{ "abi_version", 4, QV_ABI_VERSION },
		{ "lane_size", 8, QV_LANE_SIZE },
		{ "ring_slots", 12, QV_RING_SLOTS },
		{ "off_control", 16, 0x000000 }, { "sz_control", 20, 0x010000 },
		{ "off_objects", 24, 0x010000 }, { "sz_objects", 28, 0x400000 },
		{ "off_msg_rings", 32, 0x410000 }, { "sz_msg_rings", 36, 0x200000 },
		{ "off_cell_state", 40, 0x610000 }, { "sz_cell_state", 44, 0x100000 },
		{ "off_trace", 48, 0x710000 }, { "sz_trace", 52, 0x400000 },
		{ "off_correction", 56, 0xB10000 }, { "sz_correction", 60, 0x200000 },
		{ "off_accel", 64, 0xD10000 }, { "sz_accel", 68, 0x2F0000 },
		{ "health", 112, 0 },
	};
	char name[64];

	group("control block layout through the mapping");
	for (size_t i = 0; i < ARRAY_SIZE(words); i++) {
		uint32_t v;

		memcpy(&v, lane + words[i].off, 4);
		snprintf(name, sizeof(name), "control %s", words[i].name);
		CHECK_EQ(name, v, words[i].want);
	}
}

static void test_info(void)
{
	struct qv_info info;
	static const uint32_t want[12] = {
		0x51564C4E, 2, 16777216, 1024, 64, 0x000000, 0x010000,
		0x410000, 0x610000, 0x710000, 0xB10000, 0xD10000,
	};
	uint32_t got[12];

	group("GET_INFO");
	memset(&info, 0xA5, sizeof(info));
	CHECK_RC("GET_INFO", qioctl(QV_IOC_GET_INFO, &info), 0);
	memcpy(got, &info, sizeof(got));
	check(memcmp(got, want, sizeof(want)) == 0, "GET_INFO gives the ABI constants",
	      "magic=0x%x abi=%u lane=%u slots=%u qcmsg=%u", got[0], got[1],
	      got[2], got[3], got[4]);

	/* The answer never comes from the (writable) control block. */
	struct qv_control saved = *ctl;

	ctl->magic = 0xdeadbeef;
	ctl->abi_version = 99;
	ctl->lane_size = 1;
	ctl->ring_slots = 7;
	ctl->off_trace = 0x1234;
	memset(&info, 0, sizeof(info));
	CHECK_RC("GET_INFO with clobbered control block",
		 qioctl(QV_IOC_GET_INFO, &info), 0);
	memcpy(got, &info, sizeof(got));
	check(memcmp(got, want, sizeof(want)) == 0,
	      "GET_INFO ignores the control block", "magic=0x%x abi=%u",
	      got[0], got[1]);
	*ctl = saved;
}

static void test_mmap(void)
{
	void *p;

	group("mmap");
	p = mmap(NULL, QV_LANE_SIZE + PAGE, PROT_READ | PROT_WRITE, MAP_SHARED,
		 fd, 0);
	check(p == MAP_FAILED && errno == EINVAL, "mmap 16 MiB + 1 page gives EINVAL",
	      "%s", p == MAP_FAILED ? strerror(errno) : "mapping succeeded");
	if (p != MAP_FAILED)
		munmap(p, QV_LANE_SIZE + PAGE);

	static const size_t lens[] = { PAGE, 2 * PAGE, QV_LANE_SIZE - PAGE };

	for (size_t i = 0; i < ARRAY_SIZE(lens); i++) {
		char name[64];

		p = mmap(NULL, lens[i], PROT_READ, MAP_SHARED, fd, PAGE);
		snprintf(name, sizeof(name), "mmap %zu bytes at offset 1 page gives EINVAL",
			 lens[i]);
		check(p == MAP_FAILED && errno == EINVAL, name, "%s",
		      p == MAP_FAILED ? strerror(errno) : "mapping succeeded");
		if (p != MAP_FAILED)
			munmap(p, lens[i]);
	}

	/* A short mapping shows the start of the lane: the control block. */
	p = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	check(p != MAP_FAILED, "mmap one page at offset 0", "%s", strerror(errno));
	if (p != MAP_FAILED) {
		struct qv_control *c = p;

		CHECK_EQ("one-page mapping shows magic", c->magic, QV_LANE_MAGIC);
		/* Both mappings share the same pages. */
		c->health = 0x5151;
		CHECK_EQ("write through one mapping is seen by the other",
			 ctl->health, 0x5151);
		c->health = 0;
		munmap(p, PAGE);
	}
}

static void test_checksum_vector(void)
{
	struct qcmsg m;

	group("checksum reference vector");
	memset(&m, 0, sizeof(m));
	m.version = 2;
	CHECK_EQ("header qv_checksum of the zero message",
		 qv_checksum(&m), ZERO_MSG_CHECKSUM);
}

/*
 * A message submitted and fetched comes back byte for byte, with version 0
 * read as 2 and the checksum recomputed over bytes 0..59.
 */
static void test_roundtrip(void)
{
	struct rt_case {
		const char *name;
		unsigned char fill;     /* byte pattern of the whole message */
		uint16_t version;       /* then these fields on top */
		uint32_t checksum_in;
		uint16_t version_out;
	} cases[] = {
		{ "zero message, version 0", 0x00, 0, 0, 2 },
		{ "zero message, version 2", 0x00, 2, 0, 2 },
		{ "zero message, garbage checksum", 0x00, 0, 0xdeadbeef, 2 },
		{ "all 0xFF, version 0xFFFF", 0xFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF },
		{ "pattern 0x5A, version 1", 0x5A, 1, 0x12345678, 1 },
	};
	char name[128];

	group("submit/fetch round trip");
	reset_lane();
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		struct qcmsg in, want, got;
		unsigned tail = ctl->in_tail;

		memset(&in, cases[i].fill, sizeof(in));
		in.version = cases[i].version;
		in.checksum = cases[i].checksum_in;
		want = in;
		want.version = cases[i].version_out;
		want.checksum = qv_checksum(&want);

		snprintf(name, sizeof(name), "%s: submit", cases[i].name);
		CHECK_RC(name, qioctl(QV_IOC_SUBMIT, &in), 0);
		snprintf(name, sizeof(name), "%s: ring slot holds the queued message",
			 cases[i].name);
		check(memcmp(in_slot(tail), &want, sizeof(want)) == 0, name,
		      "slot %u differs", tail);
		snprintf(name, sizeof(name), "%s: fetch", cases[i].name);
		memset(&got, 0xCC, sizeof(got));
		CHECK_RC(name, qioctl(QV_IOC_FETCH, &got), 0);
		snprintf(name, sizeof(name), "%s: byte for byte", cases[i].name);
		check(memcmp(&got, &want, sizeof(got)) == 0, name,
		      "version=%u checksum=0x%08x want version=%u checksum=0x%08x",
		      got.version, got.checksum, want.version, want.checksum);
	}
	{
		struct qcmsg z, got;

		memset(&z, 0, sizeof(z));
		qioctl(QV_IOC_SUBMIT, &z);
		qioctl(QV_IOC_FETCH, &got);
		CHECK_EQ("zero message checksum is the reference value",
			 got.checksum, ZERO_MSG_CHECKSUM);
	}
	/* Each field reaches the queued message unchanged at its offset. */
	{
		struct qcmsg in, got;
		unsigned char *b = (unsigned char *)&in;

		for (size_t k = 0; k < 60; k++)
			b[k] = (unsigned char)(k * 37 + 11);
		CHECK_RC("distinct bytes: submit", qioctl(QV_IOC_SUBMIT, &in), 0);
		CHECK_RC("distinct bytes: fetch", qioctl(QV_IOC_FETCH, &got), 0);
		check(memcmp(&got, &in, 60) == 0 && got.checksum == qv_checksum(&in),
		      "distinct bytes: bytes 0..59 unchanged, checksum computed",
		      "mismatch");
	}
	struct qv_stats s = stats();

	CHECK_EQ("submit_count counts submits", s.submit_count, ARRAY_SIZE(cases) + 2);
	CHECK_EQ("fetch_count counts fetches", s.fetch_count, ARRAY_SIZE(cases) + 2);
	CHECK_EQ("control submit_count agrees", ctl->submit_count, s.submit_count);
	CHECK_EQ("in_depth back to 0", s.in_depth, 0);
}

/* FIFO order holds across many wrap-arounds of the in ring. */
static void test_fifo_wrap(void)
{
	unsigned bad = 0, n = 0;

	group("in ring FIFO across wrap-around");
	reset_lane();
	for (uint32_t round = 0; round < 5; round++) {
		/* 700 in, 700 out: the indices wrap every ~1.5 rounds */
		for (uint32_t i = 0; i < 700; i++) {
			struct qcmsg m = msg_with_counter(round * 1000 + i);

			if (qioctl(QV_IOC_SUBMIT, &m) != 0)
				bad++;
		}
		for (uint32_t i = 0; i < 700; i++) {
			struct qcmsg m;

			if (qioctl(QV_IOC_FETCH, &m) != 0 ||
			    m.counter != round * 1000 + i ||
			    m.checksum != qv_checksum(&m))
				bad++;
			n++;
		}
	}
	CHECK_EQ("3500 messages fetched in order with valid checksums", bad, 0);
	CHECK_EQ("in_head after 3500 fetches", ctl->in_head, 3500 % 1024);
	CHECK_EQ("in_tail after 3500 submits", ctl->in_tail, 3500 % 1024);
	(void)n;
}

static void test_ring_full(void)
{
	struct qcmsg m = msg_with_counter(0);
	struct qv_stats s;
	unsigned bad = 0;

	group("ring capacity");
	reset_lane();
	for (uint32_t i = 0; i < 1023; i++) {
		m.counter = i;
		if (qioctl(QV_IOC_SUBMIT, &m) != 0)
			bad++;
	}
	CHECK_EQ("1023 submits succeed", bad, 0);
	m.counter = 1023;
	CHECK_RC("1024th submit gives ENOSPC", qioctl(QV_IOC_SUBMIT, &m), -ENOSPC);
	s = stats();
	CHECK_EQ("drop_count is 1", s.drop_count, 1);
	CHECK_EQ("in_depth stays 1023", s.in_depth, 1023);
	CHECK_EQ("submit_count is 1023", s.submit_count, 1023);
	CHECK_EQ("poll readable with a full ring", poll_now(), POLLIN | POLLRDNORM);
	CHECK_RC("one fetch", qioctl(QV_IOC_FETCH, &m), 0);
	CHECK_EQ("fetched the oldest message", m.counter, 0);
	m = msg_with_counter(5000);
	CHECK_RC("one more submit fits", qioctl(QV_IOC_SUBMIT, &m), 0);
	CHECK_RC("and then the ring is full again", qioctl(QV_IOC_SUBMIT, &m), -ENOSPC);
	CHECK_EQ("drop_count is 2", stats().drop_count, 2);

	/* Results: same capacity; refusals add to the one drop_count. */
	bad = 0;
	for (uint32_t i = 0; i < 1023; i++) {
		m.counter = i;
		if (qioctl(QV_IOC_EMIT_RESULT, &m) != 0)
			bad++;
	}
	CHECK_EQ("1023 emits succeed", bad, 0);
	CHECK_RC("1024th emit gives ENOSPC", qioctl(QV_IOC_EMIT_RESULT, &m), -ENOSPC);
	s = stats();
	CHECK_EQ("drop_count counts both rings (3)", s.drop_count, 3);
	CHECK_EQ("result_depth 1023", s.result_depth, 1023);
	CHECK_EQ("emits leave submit_count alone", s.submit_count, 1024);
	CHECK_EQ("emits leave fetch_count alone", s.fetch_count, 1);
}

static void test_results(void)
{
	struct qcmsg in, got;
	struct qv_stats before, after;

	group("result ring");
	reset_lane();
	memset(&in, 0x3C, sizeof(in));
	in.version = 0;               /* not defaulted on emit */
	in.checksum = 0x12345678;     /* neither computed nor checked */
	before = stats();
	CHECK_RC("emit", qioctl(QV_IOC_EMIT_RESULT, &in), 0);
	check(memcmp(out_slot(0), &in, sizeof(in)) == 0,
	      "out ring slot 0 holds the result as given", "differs");
	CHECK_EQ("poll stays 0 after an emit", poll_now(), 0);
	CHECK_EQ("result_depth 1", stats().result_depth, 1);
	CHECK_RC("fetch on the in ring still empty", qioctl(QV_IOC_FETCH, &got), -EAGAIN);
	memset(&got, 0, sizeof(got));
	CHECK_RC("fetch-result", qioctl(QV_IOC_FETCH_RESULT, &got), 0);
	check(memcmp(&got, &in, sizeof(got)) == 0, "result comes back exactly as emitted",
	      "version=%u checksum=0x%08x", got.version, got.checksum);
	after = stats();
	check(after.submit_count == before.submit_count &&
	      after.fetch_count == before.fetch_count &&
	      after.drop_count == before.drop_count,
	      "result ring changes no counter", "submit=%llu fetch=%llu drop=%llu",
	      (unsigned long long)after.submit_count,
	      (unsigned long long)after.fetch_count,
	      (unsigned long long)after.drop_count);
	CHECK_RC("fetch-result on the emptied ring", qioctl(QV_IOC_FETCH_RESULT, &got), -EAGAIN);
	CHECK_EQ("out_head advanced", ctl->out_head, 1);
}

/* State letter of a process from /proc/<pid>/stat ('S' when sleeping). */
static char proc_state(pid_t pid)
{
	char path[64], buf[256];
	FILE *f;
	char *p;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	f = fopen(path, "r");
	if (!f)
		return '?';
	if (!fgets(buf, sizeof(buf), f)) {
		fclose(f);
		return '?';
	}
	fclose(f);
	p = strrchr(buf, ')');
	return (p && p[1] == ' ') ? p[2] : '?';
}

static void test_poll(void)
{
	struct qcmsg m = msg_with_counter(1);
	pid_t child;
	int status = 0;

	group("poll");
	reset_lane();
	CHECK_EQ("poll 0 on an empty ring", poll_now(), 0);
	qioctl(QV_IOC_SUBMIT, &m);
	CHECK_EQ("poll reports exactly POLLIN|POLLRDNORM after a submit",
		 poll_now(), POLLIN | POLLRDNORM);
	qioctl(QV_IOC_FETCH, &m);
	CHECK_EQ("poll 0 once drained", poll_now(), 0);
	qioctl(QV_IOC_EMIT_RESULT, &m);
	CHECK_EQ("poll 0 with only a result queued", poll_now(), 0);

	/*
	 * A child sleeps in poll, without a time limit, on its own descriptor;
	 * the parent submits once the child is seen asleep. Only a wake-up can
	 * end that poll (a time-out would recheck the ring and hide a lost
	 * wake-up). The parent's 30 s watchdog just keeps a broken driver from
	 * hanging the run.
	 */
	child = fork();
	if (child == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		int cfd = open(dev_path, O_RDWR);
		struct pollfd p = { .fd = cfd, .events = POLLIN | POLLRDNORM };
		int r;

		if (cfd < 0)
			_exit(3);
		r = poll(&p, 1, -1);
		_exit(r == 1 && p.revents == (POLLIN | POLLRDNORM) ? 0 : 2);
	}
	if (child < 0) {
		check(0, "fork poll waiter", "%s", strerror(errno));
		return;
	}
	int asleep = 0;

	for (int i = 0; i < 2000 && !asleep; i++) {
		asleep = proc_state(child) == 'S';
		if (!asleep)
			usleep(1000);
	}
	check(asleep, "child is sleeping in poll", "state %c", proc_state(child));
	usleep(50000);   /* let it settle in the wait queue */
	CHECK_EQ("child still asleep before the submit", proc_state(child), 'S');
	CHECK_RC("submit", qioctl(QV_IOC_SUBMIT, &m), 0);
	pid_t done = 0;

	for (int i = 0; i < 3000 && done == 0; i++) {
		done = waitpid(child, &status, WNOHANG);
		if (done == 0)
			usleep(10000);
	}
	if (done == 0) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
		check(0, "submit wakes the sleeping poll", "waiter never woke");
	} else {
		check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
		      "submit wakes the sleeping poll, readable",
		      "child status 0x%x", status);
	}
	qioctl(QV_IOC_FETCH, &m);
}

static void test_cells(void)
{
	struct qv_cell_rec c;
	struct qv_stats s;
	unsigned bad = 0;

	group("cell table");
	reset_lane();
	memset(&c, 0, sizeof(c));
	c.cell_id = 0x1234;
	c.cell_type = 0xBEEF;
	c.flags = 0xA1B2C3D4;
	memset(c.name, 'x', sizeof(c.name));     /* 24 non-zero bytes */
	CHECK_RC("register a cell", qioctl(QV_IOC_REGISTER_CELL, &c), 0);
	{
		struct qv_cell_rec want = c;

		want.name[QV_CELL_NAME_LEN - 1] = 0;
		check(memcmp(cell_at(0), &want, sizeof(want)) == 0,
		      "cell stored with name byte 24 zeroed", "id=0x%x type=0x%x flags=0x%x last=%d",
		      cell_at(0)->cell_id, cell_at(0)->cell_type, cell_at(0)->flags,
		      cell_at(0)->name[QV_CELL_NAME_LEN - 1]);
	}
	CHECK_EQ("registered_cells 1", ctl->registered_cells, 1);
	/* The same id again is just another record. */
	for (uint32_t i = 1; i < QV_MAX_CELLS; i++) {
		c.cell_id = (uint16_t)i;
		if (qioctl(QV_IOC_REGISTER_CELL, &c) != 0)
			bad++;
	}
	CHECK_EQ("32768 registrations succeed", bad, 0);
	CHECK_EQ("last cell record at index 32767", cell_at(32767)->cell_id, 32767);
	CHECK_RC("32769th registration gives ENOSPC",
		 qioctl(QV_IOC_REGISTER_CELL, &c), -ENOSPC);
	s = stats();
	CHECK_EQ("registered_cells 32768", s.registered_cells, 32768);
	CHECK_EQ("a full cell table does not count as a drop", s.drop_count, 0);
	check(region_is(QV_OFF_TRACE, 64, 0), "no write past the cell table",
	      "trace ring start touched");
}

static void test_objects(void)
{
	struct qv_object_rec o;
	unsigned bad = 0;

	group("object table");
	reset_lane();
	memset(&o, 0, sizeof(o));
	o.object_id = 77;
	o.flags = 0x8001;
	o.size = 123456;
	o.hash_lo = 0x0102030405060708ull;
	o.hash_hi = 0x1112131415161718ull;
	o.created_counter = 999;       /* overwritten by the driver */
	o.reserved = 0xCAFEF00D;
	CHECK_RC("create an object", qioctl(QV_IOC_CREATE_OBJECT, &o), 0);
	{
		struct qv_object_rec want = o;

		want.created_counter = 1;
		check(memcmp(object_at(0), &want, sizeof(want)) == 0,
		      "first object stored, created_counter 1",
		      "created_counter=%u reserved=0x%x",
		      object_at(0)->created_counter, object_at(0)->reserved);
	}
	for (uint32_t i = 1; i < QV_MAX_OBJECTS; i++) {
		o.object_id = (uint16_t)i;
		if (qioctl(QV_IOC_CREATE_OBJECT, &o) != 0)
			bad++;
	}
	CHECK_EQ("131072 objects created", bad, 0);
	CHECK_EQ("created_counter of object 1000", object_at(999)->created_counter, 1000);
	CHECK_EQ("created_counter of the last object",
		 object_at(QV_MAX_OBJECTS - 1)->created_counter, QV_MAX_OBJECTS);
	CHECK_RC("one more gives ENOSPC", qioctl(QV_IOC_CREATE_OBJECT, &o), -ENOSPC);
	CHECK_EQ("object_count 131072", stats().object_count, QV_MAX_OBJECTS);
	CHECK_EQ("a full object table does not count as a drop", stats().drop_count, 0);
	check(region_is(QV_OFF_IN_RING, 64, 0), "no write past the object table",
	      "in ring start touched");
}

static void test_trace(void)
{
	struct qv_trace_rec t;
	uint64_t t0, t1;
	unsigned bad = 0;

	group("trace ring");
	reset_lane();
	memset(&t, 0, sizeof(t));
	t.object_id = 5;
	t.trace_id = 6;
	t.counter = 7;
	t.timestamp_ns = 0xDEADBEEFDEADBEEFull;
	t.object_hash_lo = 0x8877665544332211ull;
	t.claim = 0x4321;
	t.confidence = 200;
	t.source_type = 3;
	t.route = 4;
	t.path_len = 3;
	for (int i = 0; i < QV_TRACE_PATH_LEN; i++)
		t.path[i] = (uint8_t)(i + 1);
	memset(t.reserved, 0x77, sizeof(t.reserved));
	t0 = now_ns();
	CHECK_RC("append a trace record", qioctl(QV_IOC_APPEND_TRACE, &t), 0);
	t1 = now_ns();
	{
		struct qv_trace_rec *r = trace_at(0), want = t;

		check(r->timestamp_ns >= t0 && r->timestamp_ns <= t1,
		      "timestamp is the kernel's monotonic clock at the call",
		      "got %llu, call between %llu and %llu",
		      (unsigned long long)r->timestamp_ns,
		      (unsigned long long)t0, (unsigned long long)t1);
		want.timestamp_ns = r->timestamp_ns;
		check(memcmp(r, &want, sizeof(want)) == 0,
		      "other trace fields stored as given", "differs");
	}
	CHECK_EQ("trace_tail 1", ctl->trace_tail, 1);
	CHECK_EQ("trace_count 1", ctl->trace_count, 1);

	/* Wrap: 65537 records in all; the newest lands in slot 0. */
	for (uint32_t i = 1; i < QV_TRACE_SLOTS + 1; i++) {
		t.counter = i;
		if (qioctl(QV_IOC_APPEND_TRACE, &t) != 0)
			bad++;
	}
	CHECK_EQ("appending never fails", bad, 0);
	CHECK_EQ("trace_count 65537", stats().trace_count, QV_TRACE_SLOTS + 1);
	CHECK_EQ("trace_tail wrapped to 1", ctl->trace_tail, 1);
	CHECK_EQ("slot 0 holds the newest record", trace_at(0)->counter, QV_TRACE_SLOTS);
	CHECK_EQ("slot 1 holds the oldest kept record", trace_at(1)->counter, 1);
	check(trace_at(0)->timestamp_ns >= trace_at(QV_TRACE_SLOTS - 1)->timestamp_ns,
	      "timestamps do not go backwards", "slot0 < slot 65535");
	check(region_is(QV_OFF_CORRECTION, 64, 0), "no write past the trace ring",
	      "correction region touched");
}

/*
 * A bad argument pointer gives EFAULT. Copies from the caller change
 * nothing; a fetch whose copy to the caller fails still takes the message.
 */
static void test_efault(void)
{
	static const struct {
		const char *name;
		unsigned long cmd;
	} in_cmds[] = {
		{ "SUBMIT", QV_IOC_SUBMIT },
		{ "EMIT_RESULT", QV_IOC_EMIT_RESULT },
		{ "REGISTER_CELL", QV_IOC_REGISTER_CELL },
		{ "CREATE_OBJECT", QV_IOC_CREATE_OBJECT },
		{ "APPEND_TRACE", QV_IOC_APPEND_TRACE },
		{ "GET_INFO", QV_IOC_GET_INFO },
		{ "GET_STATS", QV_IOC_GET_STATS },
	};
	unsigned char *two;
	char name[96];

	group("bad argument pointers");
	reset_lane();
	/* A record that straddles into an unmapped page: partly readable. */
	two = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (two == MAP_FAILED) {
		check(0, "scratch mapping", "%s", strerror(errno));
		return;
	}
	munmap(two + PAGE, PAGE);
	memset(two, 0, PAGE);
	void *straddle = two + PAGE - 16;

	for (size_t i = 0; i < ARRAY_SIZE(in_cmds); i++) {
		void *ptrs[] = { (void *)8, straddle };
		const char *pname[] = { "(void*)8", "straddling pointer" };

		for (int k = 0; k < 2; k++) {
			struct qv_control before = *ctl;

			snprintf(name, sizeof(name), "%s with %s gives EFAULT",
				 in_cmds[i].name, pname[k]);
			CHECK_RC(name, qioctl(in_cmds[i].cmd, ptrs[k]), -EFAULT);
			snprintf(name, sizeof(name), "%s with %s leaves the control block",
				 in_cmds[i].name, pname[k]);
			check(memcmp(&before, ctl, sizeof(before)) == 0, name, "changed");
		}
	}
	check(region_is(QV_OFF_IN_RING, 64, 0) && region_is(QV_OFF_OUT_RING, 64, 0) &&
	      region_is(QV_OFF_CELL_STATE, 32, 0) && region_is(QV_OFF_OBJECTS, 32, 0) &&
	      region_is(QV_OFF_TRACE, 64, 0),
	      "failed copies wrote no record", "a slot was written");

	static const struct {
		const char *name;
		unsigned long put, take;
	} out_cmds[] = {
		{ "FETCH", QV_IOC_SUBMIT, QV_IOC_FETCH },
		{ "FETCH_RESULT", QV_IOC_EMIT_RESULT, QV_IOC_FETCH_RESULT },
	};
	for (size_t i = 0; i < ARRAY_SIZE(out_cmds); i++) {
		struct qcmsg m = msg_with_counter(42);

		qioctl(out_cmds[i].put, &m);
		snprintf(name, sizeof(name), "%s into (void*)8 gives EFAULT", out_cmds[i].name);
		CHECK_RC(name, qioctl(out_cmds[i].take, (void *)8), -EFAULT);
		snprintf(name, sizeof(name), "%s: the message is consumed all the same",
			 out_cmds[i].name);
		CHECK_RC(name, qioctl(out_cmds[i].take, &m), -EAGAIN);
	}
	CHECK_EQ("the failed fetch still counts", stats().fetch_count, 1);
	munmap(two, PAGE);
}

static void test_enotty(void)
{
	static const struct {
		const char *name;
		unsigned long cmd;
	} cases[] = {
		{ "number 11 type Q, no argument", _IO('Q', 11) },
		{ "number 11 type Q, in 64", _IOW('Q', 11, struct qcmsg) },
		{ "number 0 type Q", _IO('Q', 0) },
		{ "SUBMIT number with size 32", _IOC(_IOC_WRITE, 'Q', 2, 32) },
		{ "SUBMIT number read instead of write", _IOR('Q', 2, struct qcmsg) },
		{ "GET_INFO number with size 64", _IOC(_IOC_READ, 'Q', 1, 64) },
		{ "GET_INFO number read-write", _IOWR('Q', 1, struct qv_info) },
		{ "GET_STATS number with size 48", _IOC(_IOC_READ, 'Q', 5, 48) },
		{ "RESET number with a size", _IOW('Q', 4, int) },
		{ "FETCH_RESULT number with no argument", _IO('Q', 10) },
		{ "type R instead of Q", _IOR('R', 1, struct qv_info) },
		{ "zero", 0 },
		{ "all ones", 0xFFFFFFFFul },
	};
	char name[128];
	struct qcmsg m = msg_with_counter(1);
	unsigned char buf[PAGE];

	group("unknown commands");
	reset_lane();
	qioctl(QV_IOC_SUBMIT, &m);    /* something a misread command could change */
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		struct qv_control before = *ctl;

		memset(buf, 0, sizeof(buf));
		snprintf(name, sizeof(name), "%s (0x%08lx) gives ENOTTY", cases[i].name,
			 cases[i].cmd);
		CHECK_RC(name, qioctl(cases[i].cmd, buf), -ENOTTY);
		snprintf(name, sizeof(name), "%s changes nothing", cases[i].name);
		check(memcmp(&before, ctl, sizeof(before)) == 0, name, "control block changed");
	}
}

static void test_reset(void)
{
	struct qcmsg m = msg_with_counter(3);
	struct qv_cell_rec c = { .cell_id = 1 };
	struct qv_object_rec o = { .object_id = 1 };
	struct qv_trace_rec t = { .object_id = 1 };
	struct qv_stats s, zero;
	uint64_t boot_before;

	group("reset");
	reset_lane();
	boot_before = ctl->boot_ns;
	qioctl(QV_IOC_SUBMIT, &m);
	qioctl(QV_IOC_SUBMIT, &m);
	qioctl(QV_IOC_FETCH, &m);
	qioctl(QV_IOC_EMIT_RESULT, &m);
	qioctl(QV_IOC_REGISTER_CELL, &c);
	qioctl(QV_IOC_CREATE_OBJECT, &o);
	qioctl(QV_IOC_APPEND_TRACE, &t);
	ctl->health = 0x77;
	memset(lane + QV_OFF_CORRECTION, 0xAB, 4096);
	memset(lane + QV_OFF_ACCEL + QV_SZ_ACCEL - 4096, 0xCD, 4096);
	memset(lane + QV_CONTROL_SIZE, 0xEE, 64);     /* rest of control region */
	usleep(1000);
	CHECK_RC("RESET", qioctl(QV_IOC_RESET, (void *)8), 0);
	memset(&zero, 0, sizeof(zero));
	s = stats();
	check(memcmp(&s, &zero, sizeof(s)) == 0, "stats all zero after reset",
	      "submit=%llu depth=%u cells=%u", (unsigned long long)s.submit_count,
	      s.in_depth, s.registered_cells);
	CHECK_EQ("magic restored", ctl->magic, QV_LANE_MAGIC);
	CHECK_EQ("health zeroed", ctl->health, 0);
	check(ctl->boot_ns > boot_before, "boot_ns renewed", "%llu <= %llu",
	      (unsigned long long)ctl->boot_ns, (unsigned long long)boot_before);
	check(region_is(QV_CONTROL_SIZE, QV_LANE_SIZE - QV_CONTROL_SIZE, 0),
	      "every table, ring and user region zeroed", "non-zero byte left");
	CHECK_EQ("poll 0 after reset", poll_now(), 0);
}

/*
 * Several processes submitting at once while this one fetches: no message
 * is lost or duplicated, each producer's messages stay in order, and every
 * refusal is counted once.
 */
static void test_concurrent(void)
{
	enum { PRODUCERS = 3, PER = 3000 };
	pid_t pids[PRODUCERS];
	uint32_t next[PRODUCERS] = { 0 };
	unsigned got = 0, bad = 0, idle = 0;
	unsigned long long drops = 0;

	group("concurrent producers");
	reset_lane();
	for (int p = 0; p < PRODUCERS; p++) {
		pids[p] = fork();
		if (pids[p] == 0) {
			unsigned long long refused = 0, in_a_row = 0;

			/* never outlive a test run that was killed */
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			/* A ring that never drains must not spin forever. */
			for (uint32_t i = 0; i < PER && in_a_row < 200000;) {
				struct qcmsg m = msg_with_counter(i);

				m.source_cell = (uint16_t)p;
				int r = qioctl(QV_IOC_SUBMIT, &m);

				if (r == 0) {
					i++;
					in_a_row = 0;
				} else if (r == -ENOSPC) {
					refused++;
					in_a_row++;
					sched_yield();
				} else
					_exit(100);
			}
			if (in_a_row >= 200000)
				_exit(101);
			/* report refusals through the trace ring */
			struct qv_trace_rec t = { .object_id = (uint16_t)p,
						  .counter = (uint32_t)refused };
			qioctl(QV_IOC_APPEND_TRACE, &t);
			_exit(0);
		}
	}
	while (got < PRODUCERS * PER && idle < 2000000) {
		struct qcmsg m;
		int r = qioctl(QV_IOC_FETCH, &m);

		if (r == -EAGAIN) {
			idle++;
			sched_yield();
			continue;
		}
		if (r != 0 || m.source_cell >= PRODUCERS ||
		    m.counter != next[m.source_cell] || m.checksum != qv_checksum(&m)) {
			bad++;
			if (r == 0 && m.source_cell < PRODUCERS)
				next[m.source_cell] = m.counter + 1;
		} else {
			next[m.source_cell]++;
		}
		got++;
	}
	int ok_children = 1;

	for (int p = 0; p < PRODUCERS; p++) {
		int st;

		waitpid(pids[p], &st, 0);
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
			ok_children = 0;
	}
	check(ok_children, "producers saw only 0 or ENOSPC", "a producer failed");
	CHECK_EQ("all messages fetched", got, PRODUCERS * PER);
	CHECK_EQ("per-producer order, no loss, valid checksums", bad, 0);
	for (unsigned i = 0; i < ctl->trace_count && i < PRODUCERS; i++)
		drops += trace_at(i)->counter;
	struct qv_stats s = stats();

	CHECK_EQ("drop_count equals the refusals seen", s.drop_count, drops);
	CHECK_EQ("submit_count", s.submit_count, PRODUCERS * PER);
	CHECK_EQ("fetch_count", s.fetch_count, PRODUCERS * PER);
	CHECK_EQ("ring empty at the end", s.in_depth, 0);
}

/*
 * A process may write anything into the control block. Whatever it writes,
 * the driver must not crash or touch memory outside the rings and tables;
 * the values it stores itself must be back in range; RESET must recover.
 * Calls may succeed or be refused (both are acceptable for corrupt ring
 * indices), but the capacity checks of the tables are fixed.
 */
struct hostile_case {
	const char *name;
	size_t off;          /* offset of the field in the control block */
	int width;           /* 4 or 8 */
	uint64_t value;
};

static const struct hostile_case hostile_cases[] = {
	{ "in_head huge", 72, 4, 0xFFFFFFFFull },
	{ "in_tail huge", 76, 4, 0x80000000ull },
	{ "in_tail 1024", 76, 4, 1024 },
	{ "out_head huge", 80, 4, 0x7FFFFFFFull },
	{ "out_tail huge", 84, 4, 0xFFFFFFFEull },
	{ "out_tail 1024", 84, 4, 1024 },
	{ "registered_cells 32768", 116, 4, 32768 },
	{ "registered_cells huge", 116, 4, 0xFFFFFFFFull },
	{ "registered_cells 2^31", 116, 4, 0x80000000ull },
	{ "object_count 131072", 128, 4, 131072 },
	{ "object_count huge", 128, 4, 0xFFFFFFFFull },
	{ "trace_tail huge", 132, 4, 0xFFFFFFFFull },
	{ "trace_tail 65536", 132, 4, 65536 },
	{ "submit_count max", 88, 8, UINT64_MAX },
	{ "trace_count max", 136, 8, UINT64_MAX },
	{ "health set", 112, 4, 0xA5A5A5A5ull },
};

/* Marks written around the driver's regions to detect stray writes. */
static const struct {
	size_t off, len;
} sentinels[] = {
	{ QV_CONTROL_SIZE, QV_SZ_CONTROL - QV_CONTROL_SIZE },
	{ QV_OFF_OUT_RING + QV_RING_SLOTS * QV_QCMSG_SIZE,
	  QV_OFF_CELL_STATE - (QV_OFF_OUT_RING + QV_RING_SLOTS * QV_QCMSG_SIZE) },
	{ QV_OFF_CORRECTION, QV_SZ_CORRECTION },
	{ QV_OFF_ACCEL, QV_SZ_ACCEL },
};
#define SENTINEL 0x6B

static int is_sane_rc(int r)
{
	return r == 0 || r == -ENOSPC || r == -EAGAIN || r == -EINVAL ||
	       r == -EIO || r == -EBADF || r == -ENOTTY;
}

static void test_hostile(void)
{
	char name[160];

	group("hostile writes to the control block");
	for (size_t i = 0; i < ARRAY_SIZE(hostile_cases); i++) {
		const struct hostile_case *hc = &hostile_cases[i];
		struct qcmsg m = msg_with_counter(9);
		struct qv_cell_rec c = { .cell_id = 9 };
		struct qv_object_rec o = { .object_id = 9 };
		struct qv_trace_rec t = { .object_id = 9 };
		struct qv_stats s;
		struct qv_info info;
		int rc[9], insane = 0;

		reset_lane();
		for (size_t k = 0; k < ARRAY_SIZE(sentinels); k++)
			memset(lane + sentinels[k].off, SENTINEL, sentinels[k].len);
		/* a little content so fetches have something to read */
		qioctl(QV_IOC_SUBMIT, &m);
		qioctl(QV_IOC_EMIT_RESULT, &m);
		if (hc->width == 4) {
			uint32_t v = (uint32_t)hc->value;

			memcpy((unsigned char *)ctl + hc->off, &v, 4);
		} else {
			memcpy((unsigned char *)ctl + hc->off, &hc->value, 8);
		}

		/* Each command twice: a second call sees what the first left. */
		for (int round = 0; round < 2; round++) {
			rc[0] = qioctl(QV_IOC_SUBMIT, &m);
			rc[1] = qioctl(QV_IOC_FETCH, &m);
			rc[2] = qioctl(QV_IOC_EMIT_RESULT, &m);
			rc[3] = qioctl(QV_IOC_FETCH_RESULT, &m);
			rc[4] = qioctl(QV_IOC_REGISTER_CELL, &c);
			rc[5] = qioctl(QV_IOC_CREATE_OBJECT, &o);
			rc[6] = qioctl(QV_IOC_APPEND_TRACE, &t);
			rc[7] = qioctl(QV_IOC_GET_STATS, &s);
			rc[8] = qioctl(QV_IOC_GET_INFO, &info);
			for (int k = 0; k < 9; k++)
				if (!is_sane_rc(rc[k]))
					insane++;
			if (poll_now() & ~(POLLIN | POLLRDNORM))
				insane++;
		}
		snprintf(name, sizeof(name), "%s: every command returns 0 or a plain error",
			 hc->name);
		check(insane == 0, name,
		      "submit=%d fetch=%d emit=%d fetch-result=%d cell=%d object=%d trace=%d stats=%d info=%d",
		      rc[0], rc[1], rc[2], rc[3], rc[4], rc[5], rc[6], rc[7], rc[8]);

		int stray = 0;

		for (size_t k = 0; k < ARRAY_SIZE(sentinels); k++)
			if (!region_is(sentinels[k].off, sentinels[k].len, SENTINEL))
				stray++;
		snprintf(name, sizeof(name), "%s: no write outside rings and tables",
			 hc->name);
		check(stray == 0, name, "%d marked regions changed", stray);

		/* The table capacity checks are fixed, not left open. */
		if (hc->off == 116 && hc->value >= QV_MAX_CELLS) {
			snprintf(name, sizeof(name), "%s: REGISTER_CELL gives ENOSPC", hc->name);
			CHECK_RC(name, rc[4], -ENOSPC);
		}
		if (hc->off == 128 && hc->value >= QV_MAX_OBJECTS) {
			snprintf(name, sizeof(name), "%s: CREATE_OBJECT gives ENOSPC", hc->name);
			CHECK_RC(name, rc[5], -ENOSPC);
		}
		/* The stats depths are reported mod 1024 whatever the indices. */
		snprintf(name, sizeof(name), "%s: stats depths below 1024", hc->name);
		check(rc[7] != 0 || (s.in_depth < 1024 && s.result_depth < 1024), name,
		      "in_depth=%u result_depth=%u", s.in_depth, s.result_depth);
		if (hc->off == 112) {
			snprintf(name, sizeof(name), "%s: GET_STATS reports health as written",
				 hc->name);
			CHECK_EQ(name, s.health, (uint32_t)hc->value);
		}
		snprintf(name, sizeof(name), "%s: GET_INFO unaffected", hc->name);
		check(rc[8] == 0 && info.magic == QV_LANE_MAGIC &&
		      info.ring_slots == 1024 && info.qcmsg_size == 64, name, "rc=%d", rc[8]);

		reset_lane();
		s = stats();
		snprintf(name, sizeof(name), "%s: RESET restores a working lane", hc->name);
		m = msg_with_counter(77);
		int ok = ctl->magic == QV_LANE_MAGIC && s.submit_count == 0 &&
			 s.in_depth == 0 && qioctl(QV_IOC_SUBMIT, &m) == 0 &&
			 qioctl(QV_IOC_FETCH, &m) == 0 && m.counter == 77 &&
			 region_is(QV_OFF_CORRECTION, QV_SZ_CORRECTION, 0);
		check(ok, name, "lane not usable after reset");
	}

	/* Everything at once, including layout words the driver must ignore. */
	reset_lane();
	memset(ctl, 0xFF, sizeof(*ctl));
	{
		struct qcmsg m = msg_with_counter(1);
		struct qv_stats s;
		int r1 = qioctl(QV_IOC_SUBMIT, &m), r2 = qioctl(QV_IOC_FETCH, &m);
		int r3 = qioctl(QV_IOC_GET_STATS, &s);

		check(is_sane_rc(r1) && is_sane_rc(r2) && r3 == 0,
		      "control block all 0xFF: calls return sanely", "%d %d %d", r1, r2, r3);
	}
	reset_lane();
	CHECK_EQ("control block all 0xFF: RESET restores the magic", ctl->magic,
		 QV_LANE_MAGIC);
	CHECK_EQ("control block all 0xFF: RESET restores in_tail", ctl->in_tail, 0);
}

/* The lane survives its opener: a second open sees the same lane. */
static void test_shared(void)
{
	struct qcmsg m = msg_with_counter(31337);
	int fd2;

	group("shared lane");
	reset_lane();
	fd2 = open(dev_path, O_RDWR);
	check(fd2 >= 0, "second open", "%s", strerror(errno));
	if (fd2 < 0)
		return;
	check(ioctl(fd2, QV_IOC_SUBMIT, &m) == 0, "submit through the second descriptor",
	      "%s", strerror(errno));
	close(fd2);
	memset(&m, 0, sizeof(m));
	CHECK_RC("fetch through the first after the second closed",
		 qioctl(QV_IOC_FETCH, &m), 0);
	CHECK_EQ("same message", m.counter, 31337);
	char b[8];

	check(read(fd, b, sizeof(b)) < 0, "read is not supported", "read succeeded");
	check(write(fd, b, sizeof(b)) < 0, "write is not supported", "write succeeded");
}

/* ------------------------------------------------------------------------ */
/* Benchmark                                                                */

static double secs_since(uint64_t t0)
{
	return (double)(now_ns() - t0) / 1e9;
}

static int bench(void)
{
	struct qcmsg m = msg_with_counter(0);
	struct qv_info info;
	uint64_t n_rt = 0, n_info = 0, t0;
	double rt_s, info_s;

	reset_lane();
	/* Each loop runs for about one second, checking the clock every 256. */
	t0 = now_ns();
	do {
		for (int i = 0; i < 256; i++) {
			m.counter = (uint32_t)n_rt;
			if (qioctl(QV_IOC_SUBMIT, &m) || qioctl(QV_IOC_FETCH, &m)) {
				printf("bench: round trip failed\n");
				return 1;
			}
			n_rt++;
		}
	} while ((rt_s = secs_since(t0)) < 1.0);
	t0 = now_ns();
	do {
		for (int i = 0; i < 256; i++) {
			if (qioctl(QV_IOC_GET_INFO, &info)) {
				printf("bench: GET_INFO failed\n");
				return 1;
			}
			n_info++;
		}
	} while ((info_s = secs_since(t0)) < 1.0);
	reset_lane();

	double rt_rate = (double)n_rt / rt_s, info_rate = (double)n_info / info_s;

	printf("bench submit+fetch round trips/s: %.0f\n", rt_rate);
	printf("bench get_info calls/s: %.0f\n", info_rate);
	printf("bench round trip cost in get_info calls: %.2f\n", info_rate / rt_rate);
	return 0;
}

/* ------------------------------------------------------------------------ */

int main(int argc, char **argv)
{
	int bench_mode = 0;

	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "bench"))
			bench_mode = 1;
		else if (!strcmp(argv[i], "--dev") && i + 1 < argc)
			dev_path = argv[++i];
		else {
			fprintf(stderr, "usage: %s [--dev PATH] [bench]\n", argv[0]);
			return 2;
		}
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	fd = open(dev_path, O_RDWR);
	if (fd < 0) {
		printf("FAIL open %s: %s\n0 passed, 1 failed\n", dev_path, strerror(errno));
		return 1;
	}
	lane = mmap(NULL, QV_LANE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (lane == MAP_FAILED) {
		printf("FAIL mmap 16 MiB: %s\n0 passed, 1 failed\n", strerror(errno));
		return 1;
	}
	ctl = (struct qv_control *)lane;

	if (bench_mode)
		return bench();

	test_fresh_lane();          /* must stay first */
	test_control_layout();
	test_info();
	test_mmap();
	test_checksum_vector();
	test_roundtrip();
	test_fifo_wrap();
	test_ring_full();
	test_results();
	test_poll();
	test_cells();
	test_objects();
	test_trace();
	test_efault();
	test_enotty();
	test_reset();
	test_concurrent();
	test_hostile();
	test_shared();

	reset_lane();
	munmap(lane, QV_LANE_SIZE);
	close(fd);
	printf("%u passed, %u failed\n", passed, failed);
	return failed ? 1 : 0;
}
