// SPDX-License-Identifier: GPL-2.0
// Field tables of the lane records, with parsing of key=value arguments and
// formatting as text or JSON. One table per record drives all three, so a
// field added to a record needs one line here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl {

enum class Kind {
	U8,
	U16,
	U32,
	U64,
	Text,    // NUL-terminated char array of `len` bytes (last byte kept 0)
	Path,    // u8 array of `len` bytes, written "1,2,3"; sets path_len
	Bytes,   // raw u8 array of `len` bytes, written as hex digits
};

struct Field {
	std::string_view name;
	std::size_t off;
	Kind kind;
	std::size_t len;   // bytes (arrays); width for integers
	bool hex;          // show as 0x... in text output
};

using Fields = std::span<const Field>;

extern const Fields msg_fields;      // struct qcmsg
extern const Fields cell_fields;     // struct qv_cell_rec
extern const Fields object_fields;   // struct qv_object_rec
extern const Fields trace_fields;    // struct qv_trace_rec
extern const Fields info_fields;     // struct qv_info
extern const Fields stats_fields;    // struct qv_stats
extern const Fields control_fields;  // struct qv_control

// Parse "key=value" arguments into the record at `rec` (which the caller
// has zeroed). Integers accept decimal, 0x hex and 0 octal and must fit the
// field. A Path field also sets the record's path_len (unless path_len is
// given explicitly). Returns an error message, or nothing on success.
std::optional<std::string> parse_assignments(Fields fields,
					     std::span<const std::string> args,
					     void *rec);

// Extra JSON members appended after the record's fields: name and an
// already-encoded JSON value.
using Extras = std::vector<std::pair<std::string, std::string>>;

// One line "name=value name=value ...".
std::string format_text(Fields fields, const void *rec);
// One JSON object {"name": value, ...} followed by the extras.
std::string format_json(Fields fields, const void *rec, const Extras &extras = {});

// JSON string literal of `s` (quotes and escapes added).
std::string json_string(std::string_view s);

// Names of the fields, for usage messages: "a, b, c".
std::string field_names(Fields fields);

}  // namespace qvl
