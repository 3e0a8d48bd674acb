// SPDX-License-Identifier: GPL-2.0
// qvlane: command-line client of the qorvane lane (/dev/qorvane).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvlane.h"
#include "records.hpp"

namespace {

// Exit codes as the usage text states them: 0 when done, 1 when the device or a library call
// refuses, a watch runs out of time before --count messages, or stdout cannot be flushed, and 2
// for a command line that cannot be used.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the device refused or the wait timed out
constexpr int kExitUsage = 2;

// Printed to stdout for -h and to stderr after every usage error; the command list must stay in
// step with the names parse_request accepts.
const char kUsage[] =
	"usage: qvlane [--dev PATH] [--json] COMMAND [ARGS]\n"
	"\n"
	"commands:\n"
	"  info                     lane description (GET_INFO)\n"
	"  stats                    counters snapshot (GET_STATS)\n"
	"  control                  control block as seen through the mapping\n"
	"  submit KEY=VALUE...      queue a message into the in ring\n"
	"  fetch                    take the oldest message from the in ring\n"
	"  emit KEY=VALUE...        queue a result into the out ring\n"
	"  fetch-result             take the oldest result from the out ring\n"
	"  register-cell KEY=VALUE...   add a cell record (cell_id, cell_type, flags, name)\n"
	"  create-object KEY=VALUE...   add an object record\n"
	"  trace [--last N]         print the N newest trace records (default 10)\n"
	"  trace append KEY=VALUE...    append a trace record (path=1,2,3 sets path_len)\n"
	"  watch [--count N] [--timeout SEC]\n"
	"                           wait for messages and print (and take) them as they\n"
	"                           arrive; with --count, fail unless N arrive in time\n"
	"  reset                    reinitialise the whole lane\n"
	"\n"
	"Integers take decimal or 0x hex. --json prints one JSON object per record.\n"
	"Exit status: 0 done, 1 refused by the device (or timed out), 2 bad usage.\n";

// Settings gathered from the command line. last is read only by trace, count and timeout only by
// watch, and args keeps every non-option word in its order, with the command first.
struct Options {
	std::string dev = QVLANE_DEFAULT_DEV;
	bool json = false;
	long last = 10;
	long count = -1;         // watch: stop after this many messages
	double timeout = -1;     // watch: seconds, < 0 for none
	std::vector<std::string> args;   // command and its arguments
};

// Prints the reason and then the full usage text on stderr, and returns kExitUsage so that callers
// can return its result directly.
int usage_error(const std::string &msg)
{
	std::fprintf(stderr, "qvlane: %s\n%s", msg.c_str(), kUsage);
	return kExitUsage;
}

// Reports a failed library call, whose r is a negated errno value. For example, r = -EAGAIN prints
// "ring is empty; " before strerror(EAGAIN) and the name from qvlane_errname; other codes get no
// hint. Always returns kExitFailed.
int refused(const char *what, int r)
{
	const char *why = "";
	switch (-r) {
	case EAGAIN: why = "ring is empty; "; break;
	case ENOSPC: why = "ring or table is full; "; break;
	default: break;
	}
	std::fprintf(stderr, "qvlane: %s: %s%s (%s)\n", what, why, std::strerror(-r),
		     qvlane_errname(r));
	return kExitFailed;
}

// Parses a whole decimal string into out. It refuses empty input, trailing characters, overflow
// (strtol sets errno) and values below min, and leaves out untouched on failure.
bool parse_long(const char *s, long min, long &out)
{
	char *end = nullptr;
	// strtol sets errno only on error, so it is cleared first to keep a stale value from looking
	// like an overflow.
	errno = 0;
	long v = std::strtol(s, &end, 10);
	if (errno || end == s || *end || v < min)
		return false;
	out = v;
	return true;
}

// Returns kExitOk, or an exit code when the command line is unusable.
int parse_options(int argc, char **argv, Options &o)
{
	// Options and words may come in any order, so "qvlane info --json" equals "qvlane --json
	// info". A lone "-" is kept as a word, not an option.
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// Takes the next argument as this option's value and moves i past it, or gives null when
		// the option is the last argument.
		auto value = [&](const char *name) -> const char * {
			if (i + 1 >= argc)
				return nullptr;
			(void)name;
			return argv[++i];
		};
		if (a == "-h" || a == "--help") {
			std::fputs(kUsage, stdout);
			// Help exits at once with status 0, before any later argument is checked.
			std::exit(kExitOk);
		} else if (a == "--json") {
			o.json = true;
		} else if (a == "--dev") {
			const char *v = value("--dev");
			if (!v)
				return usage_error("--dev needs a path");
			o.dev = v;
		} else if (a == "--last" || a == "-n") {
			const char *v = value("--last");
			if (!v || !parse_long(v, 1, o.last))
				return usage_error("--last needs a positive count");
		} else if (a == "--count") {
			const char *v = value("--count");
			if (!v || !parse_long(v, 1, o.count))
				return usage_error("--count needs a positive count");
		} else if (a == "--timeout") {
			const char *v = value("--timeout");
			char *end = nullptr;
			// The comma operator stores the strtod result and then fails if any character follows
			// the number. A negative value is refused because, inside watch, a timeout below 0
			// means no time-out at all.
			if (!v || (o.timeout = std::strtod(v, &end), *end) || o.timeout < 0)
				return usage_error("--timeout needs seconds");
		} else if (a.size() > 1 && a[0] == '-') {
			return usage_error("unknown option " + a);
		} else {
			o.args.push_back(a);
		}
	}
	// A line with options but no command is a usage error, for example "qvlane --json".
	if (o.args.empty())
		return usage_error("no command");
	return kExitOk;
}

// An open device handle that closes itself.
struct Lane {
	// Set by qvlane_open in run. The destructor calls qvlane_close when the Lane leaves scope, so
	// every early return in run closes the handle.
	qvlane *h = nullptr;
	~Lane() { qvlane_close(h); }
};

// Prints one message and whether its stored checksum matches. In JSON this is an extra member; in
// text it is a trailing checksum_ok=yes or no word.
void print_msg(const Options &o, const qcmsg &m)
{
	bool ok = qvlane_checksum_ok(&m);
	if (o.json) {
		std::printf("%s\n", qvl::format_json(qvl::msg_fields, &m,
						     {{"checksum_ok", ok ? "true" : "false"}})
					    .c_str());
	} else {
		std::printf("%s checksum_ok=%s\n", qvl::format_text(qvl::msg_fields, &m).c_str(),
			    ok ? "yes" : "no");
	}
}

// In text mode the extras are appended as raw key=value words. In JSON their values are inserted
// as they stand, so they must already be encoded, e.g. the number string "3".
void print_record(const Options &o, qvl::Fields f, const void *rec,
		  const qvl::Extras &extras = {})
{
	if (o.json) {
		std::printf("%s\n", qvl::format_json(f, rec, extras).c_str());
		return;
	}
	std::string line = qvl::format_text(f, rec);
	for (const auto &[k, v] : extras)
		line += " " + k + "=" + v;
	std::printf("%s\n", line.c_str());
}

// Confirmation for commands that return no record. The command name goes through json_string, so
// it arrives quoted and escaped.
void print_done(const Options &o, const char *what)
{
	if (o.json)
		std::printf("{\"ok\": true, \"command\": %s}\n", qvl::json_string(what).c_str());
	else
		std::printf("%s: ok\n", what);
}

// Parse the KEY=VALUE arguments after the command into a zeroed record.
template <typename Rec>
int parse_record(const Options &o, std::size_t first, qvl::Fields fields, Rec &rec)
{
	// Zeroing first means that every field not named on the command line is sent as 0.
	std::memset(&rec, 0, sizeof(rec));
	// Views the words after the command, or after "append" for trace. first never passes
	// args.size(), because callers pass 1, or pass 2 only after checking that args[1] exists.
	std::span<const std::string> kv(o.args.data() + first, o.args.size() - first);
	// Errors come back prefixed with the command name, e.g. "submit: unknown field ...".
	if (auto err = qvl::parse_assignments(fields, kv, &rec))
		return usage_error(o.args[0] + ": " + *err);
	return kExitOk;
}

// The command and its record, checked in full before the device is opened.
struct Request {
	// Only the record that matches cmd is filled; the others stay value-initialised.
	std::string cmd;
	bool trace_append = false;
	qcmsg msg{};
	qv_cell_rec cell{};
	qv_object_rec obj{};
	qv_trace_rec trace{};
};

// Checks the command name and its words and fills the matching record. Commands that take no
// record must have no further words. All of this runs before the device is opened, so a mistyped
// line never touches the lane.
int parse_request(const Options &o, Request &rq)
{
	static const char *const known[] = {
		"info", "stats", "control", "submit", "fetch", "emit", "fetch-result",
		"register-cell", "create-object", "trace", "watch", "reset",
	};
	const std::string &cmd = o.args[0];
	bool is_known = false;
	// Linear scan over the names; cmd must match one entry exactly.
	for (const char *k : known)
		is_known = is_known || cmd == k;
	if (!is_known)
		return usage_error("unknown command '" + cmd + "'");
	rq.cmd = cmd;
	if (cmd == "submit" || cmd == "emit")
		return parse_record(o, 1, qvl::msg_fields, rq.msg);
	if (cmd == "register-cell")
		return parse_record(o, 1, qvl::cell_fields, rq.cell);
	if (cmd == "create-object")
		return parse_record(o, 1, qvl::object_fields, rq.obj);
	// "trace append" reads its fields from the third word on, while a bare "trace" lists records.
	if (cmd == "trace" && o.args.size() > 1 && o.args[1] == "append") {
		rq.trace_append = true;
		return parse_record(o, 2, qvl::trace_fields, rq.trace);
	}
	if (cmd == "trace" && o.args.size() > 1)
		return usage_error("trace: unexpected '" + o.args[1] + "' (did you mean 'trace append'?)");
	if (o.args.size() > 1)
		return usage_error(cmd + ": unexpected argument '" + o.args[1] + "'");
	return kExitOk;
}

// One line that says why the device could not be opened and what to do.
int open_failed(const std::string &dev, int r)
{
	// These three codes get the hint about loading the module, the two permission codes get the
	// hint about group access, and any other code prints strerror only.
	if (r == -ENOENT || r == -ENXIO || r == -ENODEV) {
		std::fprintf(stderr,
			     "qvlane: %s: no such device: the qorvane module is not loaded "
			     "(load it with 'sudo insmod lane/kernel/qorvane.ko' after "
			     "'make -C lane/kernel', or 'sudo modprobe qorvane' after the "
			     "DKMS install)\n",
			     dev.c_str());
	} else if (r == -EACCES || r == -EPERM) {
		std::fprintf(stderr,
			     "qvlane: cannot open %s: %s (the node may be limited to a "
			     "group by a udev rule: ask to be added to it)\n",
			     dev.c_str(), std::strerror(-r));
	} else {
		std::fprintf(stderr, "qvlane: cannot open %s: %s\n", dev.c_str(),
			     std::strerror(-r));
	}
	return kExitFailed;
}

int cmd_watch(const Options &o, qvlane *h)
{
	using clock = std::chrono::steady_clock;
	// steady_clock measures the time-out from the start of the watch, unaffected by changes to the
	// wall clock.
	const auto start = clock::now();
	long seen = 0;
	for (;;) {
		qcmsg m;
		int r;
		// Drain what is queued, then sleep in poll until a submit wakes us.
		while ((r = qvlane_fetch(h, &m)) == 0) {
			print_msg(o, m);
			// Flushing after each message lets a reader on a pipe see it as soon as it arrives.
			std::fflush(stdout);
			// A count below 1 (the default is -1) means no limit. Otherwise the watch returns as
			// soon as the N-th message is printed, even if more are queued.
			if (o.count > 0 && ++seen >= o.count)
				return kExitOk;
		}
		// Only EAGAIN, the empty-ring code, ends the drain normally.
		if (r != -EAGAIN)
			return refused("watch: fetch", r);
		int wait_ms = -1;
		if (o.timeout >= 0) {
			double left = o.timeout -
				std::chrono::duration<double>(clock::now() - start).count();
			if (left <= 0)
				break;
			// Rounds down to whole milliseconds and adds 1, so a time-out wake-up lands at or
			// after the deadline and the next pass sees left <= 0. For example, 0.0004 s left
			// gives 0 + 1 = 1 ms rather than a zero-length wait that would spin.
			wait_ms = static_cast<int>(left * 1000) + 1;
		}
		r = qvlane_wait(h, wait_ms);
		// EINTR simply restarts the loop; any other negative value is a failure.
		if (r < 0 && r != -EINTR)
			return refused("watch: poll", r);
		// r == 0: time-out, the loop checks the clock once more.
	}
	// Control reaches here only when the time ran out. With --count that is a failure, because
	// fewer than N messages arrived; without --count it is a normal end.
	if (o.count > 0) {
		std::fprintf(stderr, "qvlane: watch: %ld of %ld messages before the time-out\n",
			     seen, o.count);
		return kExitFailed;
	}
	return kExitOk;
}

int cmd_trace(const Options &o, const Request &rq, qvlane *h)
{
	// Append sends a copy of the parsed record and leaves rq unchanged.
	if (rq.trace_append) {
		qv_trace_rec t = rq.trace;
		if (int r = qvlane_append_trace(h, &t))
			return refused("trace append", r);
		print_done(o, "trace append");
		return kExitOk;
	}
	// Listing reads the trace ring through the mapping, so the lane must be mapped first.
	if (int r = qvlane_map(h))
		return refused("mmap", r);
	// The buffer holds at most QV_TRACE_SLOTS records, however large --last is; --last 1000000
	// still allocates one ring's worth.
	std::vector<qv_trace_rec> recs(static_cast<std::size_t>(
		o.last < QV_TRACE_SLOTS ? o.last : QV_TRACE_SLOTS));
	// n is the number of records filled, which can be fewer than asked for when fewer exist. They
	// are printed in the order returned.
	int n = qvlane_trace_newest(h, recs.data(), static_cast<uint32_t>(recs.size()));
	if (n < 0)
		return refused("trace", n);
	for (int i = 0; i < n; i++)
		print_record(o, qvl::trace_fields, &recs[static_cast<std::size_t>(i)]);
	return kExitOk;
}

// Opens the device, runs the single command in rq and returns its exit code. Records and
// confirmations go to stdout, and failures go to stderr.
int run(const Options &o, Request &rq)
{
	const std::string &cmd = rq.cmd;
	Lane lane;
	if (int r = qvlane_open(o.dev.c_str(), &lane.h))
		return open_failed(o.dev, r);
	qvlane *h = lane.h;

	if (cmd == "info") {
		qv_info info;
		if (int r = qvlane_get_info(h, &info))
			return refused("info", r);
		print_record(o, qvl::info_fields, &info);
	} else if (cmd == "stats") {
		qv_stats s;
		if (int r = qvlane_get_stats(h, &s))
			return refused("stats", r);
		print_record(o, qvl::stats_fields, &s);
	} else if (cmd == "control") {
		qv_control c;
		if (int r = qvlane_map(h))
			return refused("mmap", r);
		qvlane_read_control(h, &c);
		print_record(o, qvl::control_fields, &c);
	} else if (cmd == "submit" || cmd == "emit") {
		int r = cmd == "submit" ? qvlane_submit(h, &rq.msg) : qvlane_emit_result(h, &rq.msg);
		if (r)
			return refused(cmd.c_str(), r);
		print_done(o, cmd.c_str());
	} else if (cmd == "fetch" || cmd == "fetch-result") {
		qcmsg m;
		int r = cmd == "fetch" ? qvlane_fetch(h, &m) : qvlane_fetch_result(h, &m);
		if (r)
			return refused(cmd.c_str(), r);
		print_msg(o, m);
	} else if (cmd == "register-cell") {
		if (int r = qvlane_register_cell(h, &rq.cell))
			return refused("register-cell", r);
		qv_stats s;
		// The count is only an addition to the output. If reading the stats fails, the cell is
		// still registered, nothing is printed and the exit status is 0.
		if (qvlane_get_stats(h, &s) == 0)
			print_record(o, qvl::cell_fields, &rq.cell,
				     {{"registered_cells", std::to_string(s.registered_cells)}});
	} else if (cmd == "create-object") {
		qv_object_rec &obj = rq.obj;
		if (int r = qvlane_create_object(h, &obj))
			return refused("create-object", r);
		// The driver assigns created_counter in the lane only; read the
		// newest record back (another process may have added one since).
		qv_stats s;
		// Map, stats and the record at index object_count - 1 must each succeed in turn; with
		// object_count 5, index 4 is read. On any failure a plain confirmation is printed instead.
		// A successful read overwrites rq.obj with the lane's copy.
		if (qvlane_map(h) == 0 && qvlane_get_stats(h, &s) == 0 && s.object_count > 0 &&
		    qvlane_object_at(h, s.object_count - 1, &obj) == 0)
			print_record(o, qvl::object_fields, &obj,
				     {{"object_count", std::to_string(s.object_count)}});
		else
			print_done(o, "create-object");
	} else if (cmd == "trace") {
		return cmd_trace(o, rq, h);
	} else if (cmd == "watch") {
		return cmd_watch(o, h);
	} else if (cmd == "reset") {
		if (int r = qvlane_reset(h))
			return refused("reset", r);
		print_done(o, "reset");
	}
	return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	if (int rc = parse_options(argc, argv, o))
		return rc;
	Request rq;
	if (int rc = parse_request(o, rq))
		return rc;
	int rc = run(o, rq);
	// A write error on stdout, such as a full disk or a closed pipe, turns even a successful
	// command into exit status 1.
	if (std::fflush(stdout) != 0)
		return kExitFailed;
	return rc;
}
