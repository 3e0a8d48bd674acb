// The response parsing of the HTTP client, without a network: header lines
// as libcurl hands them over (status lines, folded lines, lines without a
// colon, interim responses, Content-Length checks) and body pieces against
// the size cap.
//
// The helpers are private to http.cpp, so the file is compiled into this
// harness as a whole.
#include "core/http.cpp"

#include <cstdlib>
#include <cstring>

namespace {

bool trimmed(const std::string& s) {
    if (s.empty()) return true;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return !space(s.front()) && !space(s.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    using namespace qv::core;
    // Byte 0: size cap for the body (0..255); byte 1: piece length for the body.
    const std::size_t cap = data[0];
    const std::size_t piece = data[1] % 64 + 1;
    const char* p = reinterpret_cast<const char*>(data + 2);
    const std::size_t n = size - 2;

    // Header lines split at '\n' (kept, as curl keeps the CRLF), each passed
    // as a heap copy of exactly its length.
    HttpResponse resp;
    Transfer t{&resp, cap};
    std::size_t start = 0;
    while (start < n) {
        const char* nl = static_cast<const char*>(std::memchr(p + start, '\n', n - start));
        const std::size_t end = nl ? static_cast<std::size_t>(nl - p) + 1 : n;
        const std::size_t len = end - start;
        char* line = static_cast<char*>(std::malloc(len ? len : 1));
        std::memcpy(line, p + start, len);
        const std::size_t taken = on_header(line, 1, len, &t);
        std::free(line);
        if (taken == 0 && t.bad_header) return 0;   // a refused Content-Length ends the transfer
        if (taken != len) std::abort();
        start = end;
    }
    for (const auto& [name, value] : resp.headers) {
        if (name.find(':') != std::string::npos) std::abort();
        if (!trimmed(name)) std::abort();
        // A folded line continues the value after one blank, even when the
        // value so far is empty; only the end must be clean.
        if (!value.empty() && trimmed(value.substr(value.size() - 1)) == false) std::abort();
    }
    if (!trimmed(resp.reason)) std::abort();

    // The same bytes as the body, in pieces.
    std::size_t fed = 0;
    bool refused = false;
    for (std::size_t off = 0; off < n; off += piece) {
        const std::size_t len = std::min(piece, n - off);
        char* chunk = static_cast<char*>(std::malloc(len));
        std::memcpy(chunk, p + off, len);
        const std::size_t r = on_body(chunk, 1, len, &t);
        std::free(chunk);
        if (r == CURL_WRITEFUNC_ERROR) {
            refused = true;
            break;
        }
        if (r != len) std::abort();
        fed += len;
    }
    if (resp.body.size() > cap) std::abort();
    if (refused != (n > cap) || refused != t.too_large) std::abort();
    if (resp.body != std::string(p, fed)) std::abort();
    return 0;
}
