#include "core/json_text.hpp"

#include <array>

namespace qv::core {
namespace {

// For each ASCII byte: 0 when it is written unchanged, otherwise the letter of
// its short escape ('"', '\\', 'n', ...) or 'u' for a \u00XX escape.
constexpr std::array<char, 128> make_ascii_table() {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t[0x7f] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\b'] = 'b';
    t['\f'] = 'f';
    return t;
}
constexpr std::array<char, 128> kAscii = make_ascii_table();

template <class Unit>
inline bool is_plain(Unit c) {
    return static_cast<std::uint32_t>(c) < 0x80 && kAscii[static_cast<std::uint32_t>(c)] == 0;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
                         kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
    out.append(esc, sizeof esc);
}

void append_escaped(std::string& out, std::uint32_t cp) {
    if (cp < 0x80 && kAscii[cp] != 'u') {
        const char esc[2] = {'\\', kAscii[cp]};
        out.append(esc, 2);
    } else if (cp <= 0xffff) {
        append_u_escape(out, cp);
    } else {
        // Interpreter strings hold at most 0x10FFFF; the masks keep anything
        // larger inside the surrogate ranges instead of writing wider digits.
        const std::uint32_t v = cp - 0x10000;
        append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
        append_u_escape(out, 0xdc00 | (v & 0x3ff));
    }
}

// Copies a run of plain ASCII units as bytes.
inline void append_run(std::string& out, const std::uint8_t* s, std::size_t len) {
    out.append(reinterpret_cast<const char*>(s), len);
}

template <class Unit>
inline void append_run(std::string& out, const Unit* s, std::size_t len) {
    const std::size_t old = out.size();
    out.resize(old + len);
    char* dst = out.data() + old;
    for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<char>(s[k]);
}

template <class Unit>
void append_string(std::string& out, const Unit* s, std::size_t n) {
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && is_plain(s[j])) ++j;
        if (j > i) {
            append_run(out, s + i, j - i);
            i = j;
        }
        if (i < n) append_escaped(out, static_cast<std::uint32_t>(s[i++]));
    }
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, const std::uint8_t* s, std::size_t n) {
    append_string(out, s, n);
}

void append_json_string(std::string& out, const std::uint16_t* s, std::size_t n) {
    append_string(out, s, n);
}

void append_json_string(std::string& out, const std::uint32_t* s, std::size_t n) {
    append_string(out, s, n);
}

}  // namespace qv::core
