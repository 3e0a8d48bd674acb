// SHA-256 fingerprints (OpenSSL underneath).
#pragma once
#include <cstddef>

namespace qv::core {

// Writes the digest of `len` bytes at `data` as 64 lowercase hex digits (no
// NUL). False when the library could not compute it (out of memory).
bool sha256_hex(const void* data, std::size_t len, char out[64]) noexcept;

}  // namespace qv::core
