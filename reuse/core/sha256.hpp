// SHA-256 fingerprints (OpenSSL underneath).
#pragma once
#include <cstddef>

namespace qv::core {

// Writes the digest of `len` bytes at `data` as 64 lowercase hex digits (no NUL).
void sha256_hex(const void* data, std::size_t len, char out[64]);

}  // namespace qv::core
