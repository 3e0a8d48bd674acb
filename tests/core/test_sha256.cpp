/*
 * Checks sha256_hex against fixed digests: each Vector pairs input bytes with the expected
 * lowercase hex digest, and one parameterized test hashes each input and compares. The inputs
 * cover empty input, a short string, a 56-byte message that pads to two blocks, embedded NUL and
 * non-ASCII bytes, and a long repeated input.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
    const char* name;
    std::string input;
    const char* hex;
};

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, MatchesKnownDigest) {
    const Vector& v = GetParam();
    // The digest is written as exactly 64 hex characters with no terminator, hence the (out, 64)
    // string below.
    char out[64];
    // The size comes from size() rather than strlen, so the embedded NUL byte is hashed.
    ASSERT_TRUE(qv::core::sha256_hex(v.input.data(), v.input.size(), out));
    EXPECT_EQ(std::string(out, 64), v.hex);
}

// Each test is named after the vector's name field, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Embedded NUL and non-ASCII bytes are hashed as given (UTF-8 of "é\0").
        Vector{"nul_and_non_ascii", std::string("\xc3\xa9\0", 3),
               "6133f2d2dc6cad8dbbfc80f0fb587d3e61469954c82d906cce85239e4c6c8bbd"},
        Vector{"thousand_bytes", std::string(1000, 'a'),
               "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"}),
    [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

}  // namespace
