/*
 * Picks one integer dot-product kernel for 16-bit query values against 8-bit entry values
 * (portable, AVX2 or AVX-512) once at static initialisation, and chooses power-of-two scales for
 * quantisation. dot() goes through the pointer chosen then, while dot_with() picks per call from
 * the same selected instruction set. Every kernel returns the same exact int64 sum, since the SIMD
 * ones flush 32-bit lane sums into a 64-bit total block by block and finish the remainder with the
 * portable loop.
 */
#include "core/q8.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace qv::core::q8 {
namespace {

// Elements summed in 32-bit lanes before the lanes are added into the
// 64-bit total. Every lane gets at most kBlock / 16 pair sums (the AVX2
// case), each at most 2 * 32767 * 127 in magnitude: 128 of them stay
// below 2^31.
constexpr std::size_t kBlock = 2048;

// Each product is widened to 32 bits before the multiply and summed in 64 bits. The SIMD kernels
// also use this loop for their tail of fewer than 16 or 32 elements.
std::int64_t dot_portable(const std::int16_t* q, const std::int8_t* e, std::size_t n) noexcept {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<std::int32_t>(q[i]) * e[i];
    return s;
}

__attribute__((target("avx2"))) std::int64_t dot_avx2(const std::int16_t* q, const std::int8_t* e,
                                                      std::size_t n) noexcept {
    std::int64_t total = 0;
    std::size_t i = 0;
    // Each block is at most kBlock elements and a multiple of 16, so the inner loop never reads
    // past n. For n = 4100 the blocks are 2048 and 2048, and the last 4 elements go to
    // dot_portable.
    while (n - i >= 16) {
        const std::size_t end = i + std::min(kBlock, (n - i) / 16 * 16);
        __m256i acc = _mm256_setzero_si256();
        for (; i < end; i += 16) {
            const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
            // The 16 entry bytes are sign-extended to 16-bit lanes; madd multiplies lane pairs and
            // adds adjacent products, giving 8 32-bit sums per step.
            const __m256i ev = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(qv, ev));
        }
        // The lanes are flushed into the 64-bit total after every block, before any of them can
        // overflow.
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
        for (std::int32_t v : lanes)
            total += v;
    }
    return total + dot_portable(q + i, e + i, n - i);
}

__attribute__((target("avx512f,avx512bw"))) std::int64_t dot_avx512(const std::int16_t* q, const std::int8_t* e,
                                                                    std::size_t n) noexcept {
    std::int64_t total = 0;
    std::size_t i = 0;
    while (n - i >= 32) {
        // This is the same blocking with 32 elements per step and 16 lanes, each getting kBlock /
        // 32 pair sums.
        const std::size_t end = i + std::min(kBlock, (n - i) / 32 * 32);
        __m512i acc = _mm512_setzero_si512();
        for (; i < end; i += 32) {
            const __m512i qv = _mm512_loadu_si512(q + i);
            const __m512i ev = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + i)));
            acc = _mm512_add_epi32(acc, _mm512_madd_epi16(qv, ev));
        }
        // Both 256-bit halves of the accumulator are widened to 64-bit lanes before the reduction,
        // so the lane sum itself cannot overflow 32 bits.
        total += _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(acc)),
                                                          _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(acc, 1))));
    }
    return total + dot_portable(q + i, e + i, n - i);
}

using DotFn = std::int64_t (*)(const std::int16_t*, const std::int8_t*, std::size_t) noexcept;

// Computed once, before kDot, which depends on it.
const Isa kSelected = best_isa(true);

DotFn fn_of(Isa isa) noexcept { return choose<DotFn>(kSelected, isa, dot_portable, dot_avx2, dot_avx512); }

const DotFn kDot = fn_of(kSelected);

}  // namespace

// Returns the smallest power of two s with m / s <= limit. For m = 1000 and limit 127, frexp gives
// e = 3, so s = 8; 1000/8 = 125 fits, and 1000/4 = 250 does not, so the result is 8. The negated
// comparisons also send NaN to 0.
double scale_for(double m, int limit) noexcept {
    if (m == 0.0)
        return 1.0;
    if (!(m >= kMinMagnitude) || !(m <= kMaxMagnitude))
        return 0.0;
    int e = 0;
    std::frexp(m / limit, &e);
    double s = std::ldexp(1.0, e);
    // Division by a power of two is exact here, so these tests are too.
    while (m / s > limit)
        s *= 2.0;
    while (m / (s * 0.5) <= limit)
        s *= 0.5;
    return s;
}

std::int64_t dot(const std::int16_t* q, const std::int8_t* e, std::size_t n) noexcept { return kDot(q, e, n); }

bool available(Isa isa) noexcept { return runs(kSelected, isa); }

// Re-dispatches on each call rather than using kDot.
std::int64_t dot_with(Isa isa, const std::int16_t* q, const std::int8_t* e, std::size_t n) noexcept {
    return fn_of(isa)(q, e, n);
}

}  // namespace qv::core::q8
