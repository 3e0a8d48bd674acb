// append_json_string on arbitrary arrays of 1-, 2- and 4-byte code units.
//
// Input: byte 0 picks the unit width (mod 3), bytes 1.. are the units in
// native byte order (a trailing partial unit is dropped).  The output must be
// exactly what a plain one-unit-at-a-time escape gives, must be printable
// ASCII, and must keep whatever the buffer held before the call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace {

void ref_u(std::string& out, std::uint32_t u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u & 0xffff));
    out += buf;
}

// The interpreter's json.dumps(..., ensure_ascii=True), one unit at a time.
// Units above 0xFFFF become a surrogate pair; units above 0x10FFFF cannot
// come from an interpreter string and keep only the bits that fit the pair.
std::string reference(const std::vector<std::uint32_t>& units) {
    std::string out = "\"";
    for (std::uint32_t c : units) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else if (c <= 0xffff) {
                ref_u(out, c);
            } else {
                const std::uint32_t v = c - 0x10000;
                ref_u(out, 0xd800 + ((v >> 10) & 0x3ff));
                ref_u(out, 0xdc00 + (v & 0x3ff));
            }
        }
    }
    out += '"';
    return out;
}

template <class Unit>
std::string run(const std::uint8_t* data, std::size_t size, std::vector<std::uint32_t>& units) {
    const std::size_t n = size / sizeof(Unit);
    // A heap copy of exactly n units: a read past the end is an ASan report.
    Unit* buf = static_cast<Unit*>(std::malloc(n * sizeof(Unit) + 1));
    std::memcpy(buf, data, n * sizeof(Unit));
    units.clear();
    for (std::size_t i = 0; i < n; ++i) units.push_back(buf[i]);
    std::string out = "prefix";
    qv::core::append_json_string(out, buf, n);
    std::free(buf);
    if (out.compare(0, 6, "prefix") != 0) std::abort();
    return out.substr(6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint32_t> units;
    std::string got;
    switch (data[0] % 3) {
    case 0: got = run<std::uint8_t>(data + 1, size - 1, units); break;
    case 1: got = run<std::uint16_t>(data + 1, size - 1, units); break;
    default: got = run<std::uint32_t>(data + 1, size - 1, units); break;
    }
    const std::string want = reference(units);
    if (got != want) {
        std::fprintf(stderr, "mismatch for %zu units\n  got:  %s\n  want: %s\n", units.size(),
                     got.c_str(), want.c_str());
        std::abort();
    }
    for (unsigned char ch : got)
        if (ch < 0x20 || ch > 0x7e) std::abort();
    return 0;
}
