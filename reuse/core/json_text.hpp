// JSON text writing, byte for byte as the interpreter's json.dumps writes
// with its defaults (ensure_ascii=True, separators ", " and ": ").
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::core {

// Appends a JSON string literal (quotes included) for `n` code points.
// The code points come as 1-, 2- or 4-byte units (the three storage kinds of
// an interpreter string). Everything outside printable ASCII is escaped:
// \" \\ \n \r \t \b \f by name, other code points below 0x10000 as \uXXXX
// (lowercase hex), code points above 0xFFFF as a surrogate pair of \uXXXX.
// Lone surrogates are written as their own \uXXXX escape.
void append_json_string(std::string& out, const std::uint8_t* s, std::size_t n);
void append_json_string(std::string& out, const std::uint16_t* s, std::size_t n);
void append_json_string(std::string& out, const std::uint32_t* s, std::size_t n);

}  // namespace qv::core
