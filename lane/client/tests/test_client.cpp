// SPDX-License-Identifier: GPL-2.0
// Host-side tests of the lane client library: field parsing and formatting,
// and the mapping helpers run against a 16 MiB file laid out like a lane
// (the helpers only read memory, so a regular file stands in for the
// device). Needs no kernel module.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "qvlane.h"
#include "records.hpp"

namespace {

// Check counts. main prints both and exits 1 if any check failed.
int g_failed = 0, g_passed = 0;

// Records one result. Only failures print, with the detail (often the actual output) after the
// name.
void check(bool ok, const std::string &name, const std::string &detail = "")
{
	if (ok) {
		g_passed++;
		return;
	}
	g_failed++;
	std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

// Zeroes the record before parsing, as the command-line client does, so each case starts from a
// clean record.
template <typename Rec>
std::optional<std::string> parse(qvl::Fields f, std::vector<std::string> args, Rec &rec)
{
	std::memset(&rec, 0, sizeof(rec));
	return qvl::parse_assignments(f, args, &rec);
}

void test_parse_errors()
{
	// Each argument list must be refused, and the message must name the
	// reason; the substring pins which check fired.
	struct Case {
		std::vector<std::string> args;
		const char *why;
	} cases[] = {
		{{"counter"}, "key=value"},
		{{"=5"}, "key=value"},
		{{"nosuch=1"}, "unknown field"},
		{{"counter=1", "counter=2"}, "twice"},
		{{"confidence=256"}, "8-bit"},
		{{"source_cell=65536"}, "16-bit"},
		{{"counter=4294967296"}, "32-bit"},
		{{"object_hash_lo=18446744073709551616"}, "64-bit"},
		{{"counter=-1"}, "32-bit"},
		{{"counter="}, "32-bit"},
		{{"counter=12abc"}, "32-bit"},
		{{"counter= 5"}, "32-bit"},
	};
	// Each case uses a fresh record and checks both that an error came back and that its text
	// contains the expected phrase.
	for (auto &c : cases) {
		qcmsg m;
		auto err = parse(qvl::msg_fields, c.args, m);
		std::string name = "msg refuses " + c.args.back();
		check(err.has_value(), name, "accepted");
		if (err)
			check(err->find(c.why) != std::string::npos, name + " says " + c.why, *err);
	}
}

// The limits of each width must be accepted and must land in the right members.
void test_parse_values()
{
	qcmsg m;
	auto err = parse(qvl::msg_fields,
			 {"version=0", "source_cell=65535", "target_cell=0x10", "counter=4294967295",
			  "object_hash_lo=0xffffffffffffffff", "object_hash_hi=1", "claim=9",
			  "confidence=255", "route=2", "flags=0x80", "latency_budget_us=010"},
			 m);
	check(!err, "msg parses", err.value_or(""));
	check(m.source_cell == 65535 && m.target_cell == 16 && m.counter == 4294967295u &&
		      m.object_hash_lo == ~0ull && m.object_hash_hi == 1 && m.claim == 9 &&
		      m.confidence == 255 && m.route == 2 && m.flags == 0x80 &&
		      m.latency_budget_us == 8,
	      "msg fields land at their offsets (octal 010 is 8)");
	check(m.source_type == 0 && m.trace_id == 0 && m.checksum == 0,
	      "unnamed fields stay zero");
}

void test_parse_text_and_path()
{
	qv_cell_rec c;
	// 23 bytes fill all but the last byte of the name array, which must stay NUL.
	check(!parse(qvl::cell_fields, {"name=" + std::string(23, 'n')}, c),
	      "cell name of 23 bytes fits");
	check(c.name[22] == 'n' && c.name[23] == 0, "cell name kept NUL-terminated");
	check(parse(qvl::cell_fields, {"name=" + std::string(24, 'n')}, c).has_value(),
	      "cell name of 24 bytes refused (the driver would cut it)");

	qv_trace_rec t;
	check(!parse(qvl::trace_fields, {"path=1,2,255"}, t), "path parses");
	check(t.path_len == 3 && t.path[0] == 1 && t.path[2] == 255 && t.path[3] == 0,
	      "path sets path_len from its items");
	// path_len given first must not be overwritten by the path's item count.
	check(!parse(qvl::trace_fields, {"path_len=7", "path=1,2"}, t) && t.path_len == 7,
	      "explicit path_len wins, whatever the order");
	check(!parse(qvl::trace_fields, {"path="}, t) && t.path_len == 0, "empty path");
	// sixteen is "0,1,...,15", which is 16 items, and seventeen adds ",16".
	std::string sixteen = "0", seventeen;
	for (int i = 1; i < 16; i++)
		sixteen += "," + std::to_string(i);
	seventeen = sixteen + ",16";
	check(!parse(qvl::trace_fields, {"path=" + sixteen}, t) && t.path_len == 16,
	      "16 path bytes fit");
	// 256 does not fit a byte, "1,,2" and "1," contain an empty item, and "x" is not a number.
	for (const char *bad : {"path=256", "path=1,,2", "path=1,", "path=x"})
		check(parse(qvl::trace_fields, {bad}, t).has_value(), std::string("refuses ") + bad);
	check(parse(qvl::trace_fields, {"path=" + seventeen}, t).has_value(),
	      "17 path bytes refused");
	// Hex pairs fill reserved from its first byte: 00, ff, then 10.
	check(!parse(qvl::trace_fields, {"reserved=00ff10"}, t) && t.reserved[1] == 0xff &&
		      t.reserved[2] == 0x10,
	      "reserved bytes as hex");
	// "0" has an odd digit count, "zz" is not hex, and "0x" contains an x.
	for (const char *bad : {"reserved=0", "reserved=zz", "reserved=0x"})
		check(parse(qvl::trace_fields, {bad}, t).has_value(), std::string("refuses ") + bad);
}

void test_format()
{
	qcmsg m{};
	m.version = 2;
	m.counter = 77;
	m.flags = 0x80;
	// The formatters never look at the checksum; setting a valid one keeps the record consistent.
	m.checksum = qv_checksum(&m);
	std::string j = qvl::format_json(qvl::msg_fields, &m, {{"checksum_ok", "true"}});
	check(j.front() == '{' && j.back() == '}', "json object", j);
	check(j.find("\"counter\": 77") != std::string::npos, "json counter", j);
	// flags shows as hex in text but must appear as decimal 128 in JSON.
	check(j.find("\"flags\": 128") != std::string::npos, "json numbers are decimal", j);
	check(j.find(", \"checksum_ok\": true}") != std::string::npos, "json extras at end", j);
	std::string t = qvl::format_text(qvl::msg_fields, &m);
	check(t.find("counter=77 ") != std::string::npos && t.find("flags=0x80") != std::string::npos,
	      "text shows hex fields as hex", t);

	qv_cell_rec c{};
	// A quote, a backslash, a newline, a control byte and a non-ASCII byte, each of which needs
	// its own escape.
	std::memcpy(c.name, "a\"b\\c\n\x01\xff", 8);
	std::string cj = qvl::format_json(qvl::cell_fields, &c);
	check(cj.find(R"("name": "a\"b\\c\n\u0001\u00ff")") != std::string::npos,
	      "json escapes quotes, controls and non-ASCII bytes", cj);
	// A name without its NUL (written through the mapping) stops at 24 bytes.
	std::memset(c.name, 'z', sizeof(c.name));
	cj = qvl::format_json(qvl::cell_fields, &c);
	check(cj.find("\"" + std::string(24, 'z') + "\"") != std::string::npos,
	      "unterminated name shown in full, no overrun", cj);

	qv_trace_rec tr{};
	tr.path_len = 200;   // corrupt: more than the array holds
	tr.path[15] = 9;
	std::string tj = qvl::format_json(qvl::trace_fields, &tr);
	// Only the 16 array bytes are printed, ending with the 9 placed in the last one.
	check(tj.find("0, 0, 9]") != std::string::npos, "path shown up to 16 bytes", tj);
	tr.path_len = 2;
	tj = qvl::format_json(qvl::trace_fields, &tr);
	check(tj.find("\"path\": [0, 0]") != std::string::npos, "path shows path_len bytes", tj);
}

void test_helpers()
{
	// The expected depths equal tail - head taken over 1024 slots. Head 1023 with tail 0 gives 1,
	// and head 0xFFFFFFFF with tail 0 also gives 1.
	struct {
		uint32_t head, tail, depth;
	} depths[] = {{0, 0, 0}, {5, 4, 1023}, {1023, 0, 1}, {0, 1023, 1023}, {7, 7, 0},
		      {0xFFFFFFFFu, 0, 1}};
	for (auto &d : depths)
		check(qvlane_ring_depth(d.head, d.tail) == d.depth,
		      "depth head=" + std::to_string(d.head) + " tail=" + std::to_string(d.tail));
	qcmsg z{};
	z.version = 2;
	// A fixed reference checksum for this record; flipping one bit must make the check fail.
	z.checksum = 0x2985AD9E;
	check(qvlane_checksum_ok(&z), "reference checksum accepted");
	z.checksum ^= 1;
	check(!qvlane_checksum_ok(&z), "damaged checksum refused");
	check(std::string(qvlane_errname(-EAGAIN)) == "EAGAIN" &&
		      std::string(qvlane_errname(0)) == "OK",
	      "error names");
}

// A lane-shaped file: the mapping helpers work on it exactly as on the device.
struct FakeLane {
	// mkstemp replaces the X's in place with a unique name.
	char path[64] = "/tmp/qvlane-test-XXXXXX";
	qvlane *h = nullptr;
	qv_control *ctl = nullptr;
	unsigned char *base = nullptr;

	FakeLane()
	{
		int fd = mkstemp(path);
		// ftruncate gives a zero-filled file of the lane's size, so every count in the control
		// block starts at 0.
		if (fd < 0 || ftruncate(fd, QV_LANE_SIZE) != 0) {
			std::perror("fake lane");
			// Exit status 2 marks a setup failure, distinct from status 1 for failed checks.
			std::exit(2);
		}
		close(fd);
		if (qvlane_open(path, &h) != 0 || qvlane_map(h) != 0) {
			std::perror("fake lane map");
			std::exit(2);
		}
		base = (unsigned char *)qvlane_base(h);
		// The test reads the control block at offset 0 of the mapping.
		ctl = (qv_control *)base;
	}
	~FakeLane()
	{
		qvlane_close(h);
		unlink(path);
	}
	// Address of trace slot i: QV_OFF_TRACE plus i records of QV_TRACE_REC_SIZE bytes.
	qv_trace_rec *trace(uint32_t i)
	{
		return (qv_trace_rec *)(base + QV_OFF_TRACE + QV_TRACE_REC_SIZE * size_t{i});
	}
};

void test_mapping_helpers()
{
	FakeLane lane;
	// Storing the slot number in counter lets the returned records show which slots were read.
	for (uint32_t i = 0; i < QV_TRACE_SLOTS; i++)
		lane.trace(i)->counter = i;   // counter = slot number

	// count and tail are written into the control block, and max is the limit passed in. For
	// example, 65537 written with tail 1 and max 3 must give the three records before slot 1 after
	// wrapping: 65534, 65535, 0.
	struct Case {
		const char *name;
		uint64_t count;
		uint32_t tail, max;
		std::vector<uint32_t> slots;   // expected, oldest first
	} cases[] = {
		{"empty", 0, 0, 10, {}},
		{"three written", 3, 3, 10, {0, 1, 2}},
		{"newest two of three", 3, 3, 2, {1, 2}},
		{"wrapped: 65537 written", 65537, 1, 3, {65534, 65535, 0}},
		{"tail corrupt, masked", 5, 0xFFFF0002u, 2, {0, 1}},
		{"count huge, capped at ring size", ~0ull, 0, 2, {65534, 65535}},
	};
	for (auto &c : cases) {
		lane.ctl->trace_count = c.count;
		lane.ctl->trace_tail = c.tail;
		std::vector<qv_trace_rec> out(c.max + 1);
		int n = qvlane_trace_newest(lane.h, out.data(), c.max);
		std::vector<uint32_t> got;
		for (int i = 0; i < n; i++)
			got.push_back(out[i].counter);
		std::string g;
		for (auto v : got)
			g += std::to_string(v) + " ";
		check(got == c.slots, std::string("trace_newest ") + c.name, "got " + g);
	}
	// More records than slots, read into a buffer larger than the ring.
	lane.ctl->trace_count = 70000;
	std::vector<qv_trace_rec> all(QV_TRACE_SLOTS + 5);
	check(qvlane_trace_newest(lane.h, all.data(), QV_TRACE_SLOTS + 5) == (int)QV_TRACE_SLOTS,
	      "trace_newest never returns more than the ring holds");

	qv_cell_rec c;
	qv_object_rec o;
	lane.ctl->registered_cells = 3;
	check(qvlane_cell_at(lane.h, 2, &c) == 0, "cell 2 of 3");
	check(qvlane_cell_at(lane.h, 3, &c) == -ERANGE, "cell 3 of 3 out of range");
	// A corrupt count must still not let an index reach beyond QV_MAX_CELLS.
	lane.ctl->registered_cells = 0xFFFFFFFFu;   // corrupt count
	check(qvlane_cell_at(lane.h, QV_MAX_CELLS - 1, &c) == 0, "last cell with corrupt count");
	check(qvlane_cell_at(lane.h, QV_MAX_CELLS, &c) == -ERANGE,
	      "corrupt count never reaches past the table");
	lane.ctl->object_count = 0xFFFFFFFFu;
	check(qvlane_object_at(lane.h, QV_MAX_OBJECTS, &o) == -ERANGE,
	      "object index past the table refused");

	// A regular file is no lane device: every command reports ENOTTY.
	qv_info info;
	check(qvlane_get_info(lane.h, &info) == -ENOTTY, "ioctl on a non-device gives -ENOTTY");
	check(qvlane_wait(lane.h, 0) == 1, "regular files always poll readable");

	qvlane *none = nullptr;
	// A failed open must also leave the handle null.
	check(qvlane_open("/nonexistent/qorvane", &none) == -ENOENT && none == nullptr,
	      "open of a missing device gives -ENOENT");
	check(qvlane_read_control(nullptr, lane.ctl) == -ENXIO, "unmapped handle refused");
}

}  // namespace

// Runs every group in turn; a failed check does not stop the later ones.
int main()
{
	test_parse_errors();
	test_parse_values();
	test_parse_text_and_path();
	test_format();
	test_helpers();
	test_mapping_helpers();
	std::printf("%d passed, %d failed\n", g_passed, g_failed);
	return g_failed ? 1 : 0;
}
