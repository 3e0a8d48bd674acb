// The similarity kernels: every float32 implementation returns the same bits
// in the same order; the address packing compares exactly.
#include "core/address_pack.hpp"
#include "core/f32_kernels.hpp"
#include "core/q8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace f32 = qv::core::f32;
namespace ap = qv::core::address_pack;
namespace q8 = qv::core::q8;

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

// Random values, and the extremes where a 32-bit lane would overflow first.
TEST(Q8Dot, EveryImplementationGivesTheExactSum) {
    std::mt19937_64 rng(3);
    const f32::Isa isas[] = {f32::Isa::portable, f32::Isa::avx2, f32::Isa::avx512};
    for (std::size_t n : {0u, 1u, 15u, 16u, 33u, 384u, 768u, 2047u, 2048u, 2049u, 5000u, 20000u}) {
        for (int round = 0; round < 6; ++round) {
            std::vector<std::int16_t> q(n);
            std::vector<std::int8_t> e(n);
            for (std::size_t i = 0; i < n; ++i) {
                const bool extreme = round >= 3;
                const int sign = round == 4 || (round == 5 && i % 2) ? -1 : 1;
                q[i] = static_cast<std::int16_t>(extreme ? q8::kQueryMax
                                                         : static_cast<int>(rng() % (2 * q8::kQueryMax + 1)) - q8::kQueryMax);
                e[i] = static_cast<std::int8_t>(extreme ? sign * q8::kEntryMax
                                                        : static_cast<int>(rng() % (2 * q8::kEntryMax + 1)) - q8::kEntryMax);
            }
            std::int64_t ref = 0;
            for (std::size_t i = 0; i < n; ++i)
                ref += std::int64_t{q[i]} * std::int64_t{e[i]};
            for (f32::Isa isa : isas)
                EXPECT_EQ(ref, q8::dot_with(isa, q.data(), e.data(), n)) << "n=" << n << " round=" << round;
            EXPECT_EQ(ref, q8::dot(q.data(), e.data(), n));
        }
    }
}

TEST(Q8Form, ScaleIsTheSmallestPowerOfTwoThatFits) {
    struct Case {
        double m;
        int limit;
        double scale;
    } cases[] = {
        {0.0, 127, 1.0},        {127.0, 127, 1.0},        {127.5, 127, 2.0},
        {1.0, 127, 0x1p-6},     {0x1p-200, 127, 0x1p-206}, {0x1p32, 32767, 0x1p18},
        {0x1p-201, 127, 0.0},   {0x1.0000000000001p32, 127, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.scale, q8::scale_for(c.m, c.limit)) << "m=" << c.m;
}

// The bound of q.v - sq*se*(Q.E) against the exact dot product (products
// of doubles are exact in binary128, and n small keeps its sum within a
// relative 2^-100): random vectors, and vectors whose residuals all point
// the query's way, where Cauchy-Schwarz is nearly tight.
TEST(Q8Form, ErrorBoundHoldsAgainstTheExactDot) {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double worst = 0.0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + rng() % 64;
        const double mag = std::ldexp(1.0, static_cast<int>(rng() % 60) - 30);
        std::vector<double> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = gauss(rng) * mag;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = gauss(rng);
            if (round % 2) {
                // Just below a half step of the scale the entry will get.
                const double step = q8::scale_for(4.0, q8::kEntryMax);
                x[i] = (std::floor(std::fabs(x[i]) / step) + 0.4999) * step * (y[i] < 0 ? -1.0 : 1.0);
                x[i] = std::clamp(x[i], -4.0, 4.0);
            }
        }
        if (round % 2)
            x[0] = 4.0 * (y[0] < 0 ? -1.0 : 1.0);   // pins the scale
        std::vector<std::int16_t> qk(n);
        std::vector<std::int8_t> ek(n);
        const q8::Form fq = q8::quantize([&](std::size_t i) { return y[i]; }, n, q8::kQueryMax, qk.data());
        const q8::Form fe = q8::quantize([&](std::size_t i) { return x[i]; }, n, q8::kEntryMax, ek.data());
        ASSERT_NE(0.0, fq.scale);
        ASSERT_NE(0.0, fe.scale);
        __float128 exact = 0;
        for (std::size_t i = 0; i < n; ++i)
            exact += static_cast<__float128>(y[i]) * static_cast<__float128>(x[i]);
        const double a = fq.scale * fe.scale * static_cast<double>(q8::dot(qk.data(), ek.data(), n));
        const __float128 diff = exact - static_cast<__float128>(a);
        const double err = static_cast<double>(diff < 0 ? -diff : diff);
        const double bound = q8::error_bound(fq, fe);
        ASSERT_LE(err, bound) << "round=" << round << " n=" << n;
        worst = std::max(worst, err / bound);
    }
    // The aligned cases come close to the bound: it is not loose by orders.
    EXPECT_GT(worst, 0.5);
}

// Addresses mostly in steps, with breaks of every kind (first, adjacent,
// last); every single change, and a whole run moved together, must be
// caught by every implementation, and the packed form must give back the
// addresses.
TEST(AddressPack, EqualIffEveryAddressMatches) {
    std::mt19937_64 rng(5);
    const qv::core::Isa isas[] = {qv::core::Isa::portable, qv::core::Isa::avx2, qv::core::Isa::avx512};
    for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 31u, 100u, 768u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uintptr_t> addr(n);
            std::uintptr_t a = 0x7f0000001000;
            for (std::size_t i = 0; i < n; ++i) {
                const bool jump = rng() % (round % 4 == 0 ? 2 : 12) == 0;
                a = jump ? a + 16 * (1 + rng() % 64) - (rng() % 2 ? 2048 : 0) : a + ap::kStep;
                addr[i] = a;
            }
            std::vector<ap::Break> breaks(ap::count_breaks(addr.data(), n));
            ap::pack(addr.data(), n, breaks.data());
            std::vector<std::uintptr_t> back(n);
            ap::for_each(breaks.data(), breaks.size(), n, [&](std::size_t i, std::uintptr_t x) { back[i] = x; });
            EXPECT_EQ(addr, back);
            for (qv::core::Isa isa : isas)
                EXPECT_TRUE(ap::equal_with(isa, addr.data(), breaks.data(), breaks.size(), n));
            EXPECT_TRUE(ap::equal(addr.data(), breaks.data(), breaks.size(), n));
            if (n == 0)
                continue;
            for (int k = 0; k < 30; ++k) {
                std::vector<std::uintptr_t> live = addr;
                const std::size_t i = k == 0 ? 0 : k == 1 ? n - 1 : rng() % n;
                if (k % 3 == 2)
                    for (std::size_t j = i; j < n; ++j)
                        live[j] += 16;   // the rest moved together
                else
                    live[i] += 16 * (1 + rng() % 3);
                for (qv::core::Isa isa : isas)
                    EXPECT_FALSE(ap::equal_with(isa, live.data(), breaks.data(), breaks.size(), n))
                        << "n=" << n << " i=" << i << " isa=" << static_cast<int>(isa);
            }
        }
    }
}

}  // namespace
