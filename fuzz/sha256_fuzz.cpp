// sha256_hex on arbitrary bytes, at any alignment, checked against a digest
// computed here from the algorithm's definition (no library underneath).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sha256.hpp"

namespace {

// One word per round of the 64-round loop in reference_hex, added into t1 at round i.
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass only n between 2 and 25, so 32 - n never reaches 32, where the left shift would be
// undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Works from its own copy of the message with no call into core, so a match with sha256_hex is an
// independent check; the result is 64 lowercase hex digits.
std::string reference_hex(const std::uint8_t* data, std::size_t len) {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m(reinterpret_cast<const char*>(data), len);
    // The 0x80 marker, then zeros until the size is 56 mod 64, leaves exactly 8 bytes for the
    // length. For len 55 the marker alone reaches 56 and one block results; for len 56 the size
    // becomes 57, is padded to 120 and ends at 128, two blocks.
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
    // The bit count is appended most significant byte first.
    for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xff);
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            // Bytes are read as unsigned char, so a byte like 0x80 adds no sign bits; 01 02 03 04
            // becomes 0x01020304.
            w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                   (std::uint32_t(p[2]) << 8) | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // uint32_t additions wrap modulo 2^32, which the schedule and rounds rely on.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each assignment reads a value not yet overwritten, and e uses the
            // old d before d takes c.
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    char out[65];
    // Each snprintf writes 8 digits and a NUL, so the last NUL lands in out[64]; the returned
    // string keeps only the 64 digits.
    for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return std::string(out, 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 shifts the start by 0..7 bytes: the digest must not care.
    const std::size_t shift = size ? data[0] % 8 : 0;
    const std::uint8_t* msg = size ? data + 1 : data;
    const std::size_t len = size ? size - 1 : 0;
    // The +1 keeps the allocation nonzero for empty input. Data at buf + shift starts at any of 8
    // offsets; for example, data[0] = 13 gives shift 5.
    auto* buf = static_cast<std::uint8_t*>(std::malloc(len + shift + 1));
    std::memcpy(buf + shift, msg, len);
    // The output buffer is exactly 64 bytes on the heap: no terminator may be written.
    char* out = static_cast<char*>(std::malloc(64));
    if (!qv::core::sha256_hex(buf + shift, len, out)) {
        std::fprintf(stderr, "digest of %zu bytes failed\n", len);
        std::abort();
    }
    const std::string got(out, 64);
    std::free(out);
    std::free(buf);
    // Hashes msg, the input bytes themselves, not the shifted copy, so a result that depends on
    // alignment shows as a mismatch.
    const std::string want = reference_hex(msg, len);
    if (got != want) {
        std::fprintf(stderr, "digest of %zu bytes\n  got:  %s\n  want: %s\n", len, got.c_str(), want.c_str());
        std::abort();
    }
    return 0;
}
