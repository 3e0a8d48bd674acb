// SPDX-License-Identifier: GPL-2.0
#include "records.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvlane.h"

namespace qvl {

namespace {

// Builds the table entry for one integer member: its name as written, its offset in the record, a
// Kind chosen from the member's size, and that size as len.
#define QV_INT(rec, f, hex) \
	Field{ #f, offsetof(rec, f), kind_of(sizeof(rec::f)), sizeof(rec::f), hex }

// Maps a member size to a Kind: 1, 2 and 4 bytes give U8, U16 and U32, and any other size gives
// U64.
constexpr Kind kind_of(std::size_t width)
{
	return width == 1 ? Kind::U8 : width == 2 ? Kind::U16 : width == 4 ? Kind::U32 : Kind::U64;
}

// The order of entries is the order of output in both formats. The hex flag affects only text
// output; JSON always prints decimal.
const Field k_msg[] = {
	QV_INT(qcmsg, version, false),
	QV_INT(qcmsg, source_cell, false),
	QV_INT(qcmsg, target_cell, false),
	QV_INT(qcmsg, object_id, false),
	QV_INT(qcmsg, counter, false),
	QV_INT(qcmsg, reserved0, false),
	QV_INT(qcmsg, object_hash_lo, true),
	QV_INT(qcmsg, object_hash_hi, true),
	QV_INT(qcmsg, claim, false),
	QV_INT(qcmsg, confidence, false),
	QV_INT(qcmsg, source_type, false),
	QV_INT(qcmsg, route, false),
	QV_INT(qcmsg, flags, true),
	QV_INT(qcmsg, trace_id, false),
	QV_INT(qcmsg, payload_offset, false),
	QV_INT(qcmsg, payload_size, false),
	QV_INT(qcmsg, provenance_mask, true),
	QV_INT(qcmsg, cost_hint, false),
	QV_INT(qcmsg, latency_budget_us, false),
	QV_INT(qcmsg, checksum, true),
};

// name is a fixed char array that is read and written as text, with QV_CELL_NAME_LEN as its byte
// count.
const Field k_cell[] = {
	QV_INT(qv_cell_rec, cell_id, false),
	QV_INT(qv_cell_rec, cell_type, false),
	QV_INT(qv_cell_rec, flags, true),
	Field{ "name", offsetof(qv_cell_rec, name), Kind::Text, QV_CELL_NAME_LEN, false },
};

const Field k_object[] = {
	QV_INT(qv_object_rec, object_id, false),
	QV_INT(qv_object_rec, flags, true),
	QV_INT(qv_object_rec, size, false),
	QV_INT(qv_object_rec, hash_lo, true),
	QV_INT(qv_object_rec, hash_hi, true),
	QV_INT(qv_object_rec, created_counter, false),
	QV_INT(qv_object_rec, reserved, false),
};

// path is shown as path_len bytes, clamped to the array, and reserved is shown as hex over its
// full length.
const Field k_trace[] = {
	QV_INT(qv_trace_rec, object_id, false),
	QV_INT(qv_trace_rec, trace_id, false),
	QV_INT(qv_trace_rec, counter, false),
	QV_INT(qv_trace_rec, timestamp_ns, false),
	QV_INT(qv_trace_rec, object_hash_lo, true),
	QV_INT(qv_trace_rec, claim, false),
	QV_INT(qv_trace_rec, confidence, false),
	QV_INT(qv_trace_rec, source_type, false),
	QV_INT(qv_trace_rec, route, false),
	QV_INT(qv_trace_rec, path_len, false),
	Field{ "path", offsetof(qv_trace_rec, path), Kind::Path, QV_TRACE_PATH_LEN, false },
	Field{ "reserved", offsetof(qv_trace_rec, reserved), Kind::Bytes,
	       QV_TRACE_RESERVED_LEN, false },
};

const Field k_info[] = {
	QV_INT(qv_info, magic, true),
	QV_INT(qv_info, abi_version, false),
	QV_INT(qv_info, lane_size, false),
	QV_INT(qv_info, ring_slots, false),
	QV_INT(qv_info, qcmsg_size, false),
	QV_INT(qv_info, off_control, true),
	QV_INT(qv_info, off_objects, true),
	QV_INT(qv_info, off_msg_rings, true),
	QV_INT(qv_info, off_cell_state, true),
	QV_INT(qv_info, off_trace, true),
	QV_INT(qv_info, off_correction, true),
	QV_INT(qv_info, off_accel, true),
};

const Field k_stats[] = {
	QV_INT(qv_stats, submit_count, false),
	QV_INT(qv_stats, fetch_count, false),
	QV_INT(qv_stats, drop_count, false),
	QV_INT(qv_stats, in_depth, false),
	QV_INT(qv_stats, health, true),
	QV_INT(qv_stats, registered_cells, false),
	QV_INT(qv_stats, object_count, false),
	QV_INT(qv_stats, trace_count, false),
	QV_INT(qv_stats, result_depth, false),
	QV_INT(qv_stats, reserved, false),
};

const Field k_control[] = {
	QV_INT(qv_control, magic, true),
	QV_INT(qv_control, abi_version, false),
	QV_INT(qv_control, lane_size, false),
	QV_INT(qv_control, ring_slots, false),
	QV_INT(qv_control, in_head, false),
	QV_INT(qv_control, in_tail, false),
	QV_INT(qv_control, out_head, false),
	QV_INT(qv_control, out_tail, false),
	QV_INT(qv_control, submit_count, false),
	QV_INT(qv_control, fetch_count, false),
	QV_INT(qv_control, drop_count, false),
	QV_INT(qv_control, health, true),
	QV_INT(qv_control, registered_cells, false),
	QV_INT(qv_control, boot_ns, false),
	QV_INT(qv_control, object_count, false),
	QV_INT(qv_control, trace_tail, false),
	QV_INT(qv_control, trace_count, false),
};

#undef QV_INT

// Reads the member at f.off through memcpy, so the offset needs no alignment, and widens it to 64
// bits. The array kinds read as 0.
uint64_t get_uint(const Field &f, const void *rec)
{
	const auto *p = static_cast<const unsigned char *>(rec) + f.off;
	switch (f.kind) {
	case Kind::U8: return *p;
	case Kind::U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
	case Kind::U32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
	case Kind::U64: { uint64_t v; std::memcpy(&v, p, 8); return v; }
	default: return 0;
	}
}

// Stores the low bytes of v into the member; for example, 0x1234 stored into a U8 keeps 0x34. The
// numbers given on the command line are range-checked by parse_uint before they get here.
void set_uint(const Field &f, void *rec, uint64_t v)
{
	auto *p = static_cast<unsigned char *>(rec) + f.off;
	switch (f.kind) {
	case Kind::U8: *p = static_cast<uint8_t>(v); break;
	case Kind::U16: { auto x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
	case Kind::U32: { auto x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
	case Kind::U64: std::memcpy(p, &v, 8); break;
	default: break;
	}
}

// Parses a whole unsigned number in base 0, so decimal, 0x hex and leading-0 octal are all
// accepted. The number is refused unless it fits in width bytes.
std::optional<uint64_t> parse_uint(std::string_view s, std::size_t width)
{
	// strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value,
	// so those first characters are refused up front.
	if (s.empty() || s.front() == '-' || s.front() == '+' || s.front() == ' ')
		return std::nullopt;
	// Copied into a std::string to get a terminating NUL, because a string_view need not end in
	// one.
	std::string tmp(s);
	errno = 0;
	char *end = nullptr;
	unsigned long long v = std::strtoull(tmp.c_str(), &end, 0);
	if (errno != 0 || end == tmp.c_str() || *end != '\0')
		return std::nullopt;
	// Below 8 bytes the high bits must be zero. With width 1, 256 >> 8 = 1, so 256 is refused. At
	// width 8 the ERANGE check from strtoull covers overflow instead.
	if (width < 8 && v >> (8 * width) != 0)
		return std::nullopt;
	return v;
}

// Linear search by exact name; returns null when no field has that name.
const Field *find(Fields fields, std::string_view name)
{
	for (const auto &f : fields)
		if (f.name == name)
			return &f;
	return nullptr;
}

// Path bytes shown: path_len of them, never more than the array holds.
std::size_t path_count(Fields fields, const void *rec, const Field &path)
{
	// A record without a path_len member shows the whole array. Otherwise path_len is clamped to
	// the array size, so path_len 200 over 16 bytes shows 16.
	const Field *len = find(fields, "path_len");
	std::size_t n = len ? static_cast<std::size_t>(get_uint(*len, rec)) : path.len;
	return n < path.len ? n : path.len;
}

// Two lowercase hex digits per byte, high nibble first; {0x00, 0xff} gives "00ff".
std::string hex_bytes(const unsigned char *p, std::size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (std::size_t i = 0; i < n; i++) {
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}
	return out;
}

// Stops at the first NUL or after len bytes, so an array with no NUL yields exactly len bytes and
// nothing beyond them.
std::string text_of(const unsigned char *p, std::size_t len)
{
	std::size_t n = 0;
	while (n < len && p[n] != 0)
		n++;
	return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

// Each span takes its size from its array, so adding a QV_INT line needs no other change.
const Fields msg_fields{k_msg};
const Fields cell_fields{k_cell};
const Fields object_fields{k_object};
const Fields trace_fields{k_trace};
const Fields info_fields{k_info};
const Fields stats_fields{k_stats};
const Fields control_fields{k_control};

// Comma-separated names in table order, used in the unknown-field message.
std::string field_names(Fields fields)
{
	std::string out;
	for (const auto &f : fields) {
		if (!out.empty())
			out += ", ";
		out += f.name;
	}
	return out;
}

// Applies each key=value to rec in turn and stops at the first bad one, returning its message.
// Fields assigned before that error stay written. Keys must match a field name exactly.
std::optional<std::string> parse_assignments(Fields fields,
					     std::span<const std::string> args,
					     void *rec)
{
	auto *base = static_cast<unsigned char *>(rec);
	// Names already assigned. A second assignment of the same field is an error rather than a
	// silent override.
	std::vector<std::string_view> seen;
	bool explicit_path_len = false;
	std::optional<std::size_t> path_items;

	for (const auto &arg : args) {
		auto eq = arg.find('=');
		// A missing "=" or an empty key is refused. An empty value is passed on to the field's own
		// check.
		if (eq == std::string::npos || eq == 0)
			return "expected key=value, got '" + arg + "'";
		std::string_view key(arg.data(), eq);
		std::string_view val(arg.data() + eq + 1, arg.size() - eq - 1);
		const Field *f = find(fields, key);
		if (!f)
			return "unknown field '" + std::string(key) + "' (fields: " +
			       field_names(fields) + ")";
		for (auto s : seen)
			if (s == f->name)
				return "field '" + std::string(key) + "' given twice";
		seen.push_back(f->name);

		switch (f->kind) {
		case Kind::Text:
			// The last byte stays NUL: the driver forces it anyway.
			if (val.size() > f->len - 1)
				return "field '" + std::string(key) + "' holds at most " +
				       std::to_string(f->len - 1) + " bytes";
			// Clearing the whole array first guarantees NUL after the text, whatever rec held
			// before.
			std::memset(base + f->off, 0, f->len);
			std::memcpy(base + f->off, val.data(), val.size());
			break;
		case Kind::Path: {
			std::size_t n = 0;
			std::memset(base + f->off, 0, f->len);
			std::size_t pos = 0;
			// Splits the value at commas. An empty value skips the loop and leaves n at 0, while
			// an empty item, as in "1,,2" or "1,", fails parse_uint.
			while (!val.empty() && pos <= val.size()) {
				auto comma = val.find(',', pos);
				auto item = val.substr(pos, comma == std::string_view::npos
								  ? std::string_view::npos
								  : comma - pos);
				auto v = parse_uint(item, 1);
				if (!v)
					return "field '" + std::string(key) +
					       "': bad byte '" + std::string(item) + "'";
				// The check comes before the store, so the 17th item of a 16-byte path is refused
				// and nothing is written past the array.
				if (n == f->len)
					return "field '" + std::string(key) + "' holds at most " +
					       std::to_string(f->len) + " bytes";
				base[f->off + n++] = static_cast<unsigned char>(*v);
				if (comma == std::string_view::npos)
					break;
				pos = comma + 1;
			}
			// Kept until the end so that path_len can be set after all the arguments, whatever
			// order they came in.
			path_items = n;
			break;
		}
		case Kind::Bytes: {
			// Two hex digits per byte: "00ff10" fills the first three bytes and leaves the rest 0,
			// and an odd digit count is refused.
			if (val.size() % 2 != 0 || val.size() / 2 > f->len)
				return "field '" + std::string(key) + "' takes up to " +
				       std::to_string(f->len * 2) + " hex digits (even count)";
			std::memset(base + f->off, 0, f->len);
			for (std::size_t i = 0; i < val.size() / 2; i++) {
				// Each pair is parsed as hex by prefixing "0x". A pair that contains x or X is
				// refused on its own, so input such as "0x" is never read as a prefix.
				auto v = parse_uint("0x" + std::string(val.substr(2 * i, 2)), 1);
				if (!v || val.substr(2 * i, 2).find_first_of("xX") != std::string_view::npos)
					return "field '" + std::string(key) + "': bad hex digits";
				base[f->off + i] = static_cast<unsigned char>(*v);
			}
			break;
		}
		default: {
			auto v = parse_uint(val, f->len);
			if (!v)
				return "field '" + std::string(key) + "': '" + std::string(val) +
				       "' is not an unsigned " + std::to_string(8 * f->len) +
				       "-bit number";
			set_uint(*f, rec, *v);
			// An explicit path_len, whether given before or after path, blocks the automatic count
			// below.
			if (f->name == "path_len")
				explicit_path_len = true;
		}
		}
	}
	// path_len takes the path's item count only when a path was given and path_len was not;
	// "path=1,2,255" gives path_len 3.
	if (path_items && !explicit_path_len)
		if (const Field *len = find(fields, "path_len"))
			set_uint(*len, rec, *path_items);
	return std::nullopt;
}

// One space-separated name=value word per field, in table order.
std::string format_text(Fields fields, const void *rec)
{
	const auto *base = static_cast<const unsigned char *>(rec);
	std::string out;
	char buf[64];
	for (const auto &f : fields) {
		if (!out.empty())
			out += ' ';
		out += f.name;
		out += '=';
		switch (f.kind) {
		case Kind::Text:
			// Text goes through json_string, so it is quoted and any spaces or control bytes
			// cannot break up the words.
			out += json_string(text_of(base + f.off, f.len));
			break;
		case Kind::Path: {
			std::size_t n = path_count(fields, rec, f);
			for (std::size_t i = 0; i < n; i++) {
				if (i)
					out += ',';
				out += std::to_string(base[f.off + i]);
			}
			// An empty path prints "-" so that the word still has a value.
			if (n == 0)
				out += '-';
			break;
		}
		case Kind::Bytes:
			out += hex_bytes(base + f.off, f.len);
			break;
		default:
			// Hex fields are zero-padded to two digits per byte, so a 2-byte value 0x1f prints as
			// 0x001f.
			if (f.hex)
				std::snprintf(buf, sizeof(buf), "0x%0*llx", static_cast<int>(2 * f.len),
					      static_cast<unsigned long long>(get_uint(f, rec)));
			else
				std::snprintf(buf, sizeof(buf), "%llu",
					      static_cast<unsigned long long>(get_uint(f, rec)));
			out += buf;
		}
	}
	return out;
}

// Builds one JSON object: the members in table order, then the extras. Integers are always
// decimal, and Bytes fields become a hex string.
std::string format_json(Fields fields, const void *rec, const Extras &extras)
{
	const auto *base = static_cast<const unsigned char *>(rec);
	std::string out = "{";
	bool first = true;
	// Appends one member, with ", " before all but the first. Names are escaped; values are
	// inserted exactly as given.
	auto member = [&](std::string_view name, const std::string &value) {
		if (!first)
			out += ", ";
		first = false;
		out += json_string(name);
		out += ": ";
		out += value;
	};
	for (const auto &f : fields) {
		switch (f.kind) {
		case Kind::Text:
			member(f.name, json_string(text_of(base + f.off, f.len)));
			break;
		case Kind::Path: {
			std::string arr = "[";
			std::size_t n = path_count(fields, rec, f);
			for (std::size_t i = 0; i < n; i++) {
				if (i)
					arr += ", ";
				arr += std::to_string(base[f.off + i]);
			}
			member(f.name, arr + "]");
			break;
		}
		case Kind::Bytes:
			member(f.name, json_string(hex_bytes(base + f.off, f.len)));
			break;
		default:
			member(f.name, std::to_string(get_uint(f, rec)));
		}
	}
	// Extras come last and unescaped, because their values are already JSON.
	for (const auto &[name, value] : extras)
		member(name, value);
	return out + "}";
}

std::string json_string(std::string_view s)
{
	std::string out = "\"";
	char buf[8];
	for (unsigned char c : s) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if (c < 0x20 || c >= 0x7f) {
				// Bytes of a lane record need not be UTF-8: escape them
				// so the output always stays valid JSON.
				std::snprintf(buf, sizeof(buf), "\\u%04x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
}

}  // namespace qvl
