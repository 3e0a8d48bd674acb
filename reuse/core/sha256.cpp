/*
 * Hashes a byte range with OpenSSL's one-shot EVP_Digest and writes the SHA-256 digest as
 * lowercase hex.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

namespace qv::core {

bool sha256_hex(const void* data, std::size_t len, char out[64]) noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // Anything other than a 32-byte digest is also treated as failure, so out is written only on
    // success.
    if (EVP_Digest(data, len, digest, &digest_len, EVP_sha256(), nullptr) != 1 || digest_len != 32)
        return false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return true;
}

}  // namespace qv::core
