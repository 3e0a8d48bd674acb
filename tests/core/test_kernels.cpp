// The similarity kernels: every float32 implementation returns the same bits
// in the same order; the address packing compares exactly.
#include "core/address_pack.hpp"
#include "core/f32_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace f32 = qv::core::f32;
namespace ap = qv::core::address_pack;

namespace {

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(F32Dot, EveryImplementationGivesTheSameBits) {
    std::mt19937_64 rng(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const f32::Isa isas[] = {f32::Isa::portable, f32::Isa::avx2, f32::Isa::avx512};
    for (std::size_t n : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 384u, 768u, 1000u}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<float> a(n), b(n);
            for (std::size_t i = 0; i < n; ++i) {
                a[i] = gauss(rng);
                b[i] = gauss(rng) * (round % 3 == 0 ? 1e-30f : 1.0f);
            }
            const float ref = f32::dot_with(f32::Isa::portable, a.data(), b.data(), n);
            for (f32::Isa isa : isas) {
                if (!f32::available(isa))
                    continue;
                EXPECT_EQ(bits(ref), bits(f32::dot_with(isa, a.data(), b.data(), n))) << "n=" << n;
            }
            EXPECT_EQ(bits(ref), bits(f32::dot(a.data(), b.data(), n)));
        }
    }
}

TEST(AddressPack, EqualIffEveryAddressMatches) {
    std::mt19937_64 rng(5);
    for (std::size_t n : {1u, 31u, 32u, 33u, 100u, 1000u}) {
        std::vector<std::uintptr_t> addr(n);
        std::uintptr_t a = 0x7f0000001000;
        for (std::size_t i = 0; i < n; ++i) {
            a += (rng() % 4 == 0) ? 16 * (1 + rng() % 64) : ap::kStep;  // mostly regular runs
            addr[i] = a;
        }
        std::uintptr_t base = 0;
        std::vector<std::int32_t> delta(n);
        std::vector<std::uint64_t> runs(ap::run_words(n));
        ASSERT_TRUE(ap::pack(addr.data(), n, base, delta.data(), runs.data()));
        EXPECT_TRUE(ap::equal(addr.data(), base, delta.data(), runs.data(), n));
        for (int k = 0; k < 50; ++k) {
            std::vector<std::uintptr_t> live = addr;
            const std::size_t i = rng() % n;
            live[i] += 16 * (1 + rng() % 3);
            EXPECT_FALSE(ap::equal(live.data(), base, delta.data(), runs.data(), n)) << "n=" << n << " i=" << i;
        }
    }
}

TEST(AddressPack, RefusesWhatDoesNotFit) {
    std::uintptr_t base = 0;
    std::int32_t delta[2];
    std::uint64_t runs[1] = {0};
    const std::uintptr_t odd[2] = {0x1000, 0x1008};           // not a multiple of 16 apart
    EXPECT_FALSE(ap::pack(odd, 2, base, delta, runs));
    const std::uintptr_t far[2] = {0x1000, 0x1000 + (std::uintptr_t(1) << 40)};  // beyond +-32 GiB
    EXPECT_FALSE(ap::pack(far, 2, base, delta, runs));
}

}  // namespace
