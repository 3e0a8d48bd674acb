#include "core/address_pack.hpp"

#include <immintrin.h>

namespace qv::core::address_pack {
namespace {

bool equal_tail(const std::uintptr_t* live, std::uintptr_t base, const std::int32_t* delta, std::size_t from,
                std::size_t n) noexcept {
    std::uintptr_t diff = 0;
    for (std::size_t i = from; i < n; ++i)
        diff |= live[i] ^ unpack(base, delta, i);
    return diff == 0;
}

bool equal_portable(const std::uintptr_t* live, std::uintptr_t base, const std::int32_t* delta,
                    const std::uintptr_t* starts, std::size_t n) noexcept {
    const std::size_t full = n - n % kRun;
    for (std::size_t b = 0; b * kRun < full; ++b) {
        const std::size_t i0 = b * kRun;
        std::uintptr_t diff = 0;
        if (const std::uintptr_t start = starts[b]) {
            for (std::size_t k = 0; k < kRun; ++k)
                diff |= live[i0 + k] ^ (start + k * kStep);
        } else {
            for (std::size_t k = 0; k < kRun; ++k)
                diff |= live[i0 + k] ^ unpack(base, delta, i0 + k);
        }
        if (diff)
            return false;
    }
    return equal_tail(live, base, delta, full, n);
}

__attribute__((target("avx2"))) bool equal_avx2(const std::uintptr_t* live, std::uintptr_t base,
                                                const std::int32_t* delta, const std::uintptr_t* starts,
                                                std::size_t n) noexcept {
    const __m256i vbase = _mm256_set1_epi64x(static_cast<long long>(base));
    const __m256i steps = _mm256_setr_epi64x(0, kStep, 2 * kStep, 3 * kStep);
    const __m256i step4 = _mm256_set1_epi64x(4 * kStep);
    const std::size_t full = n - n % kRun;
    for (std::size_t b = 0; b * kRun < full; ++b) {
        const std::size_t i0 = b * kRun;
        const __m256i* l = reinterpret_cast<const __m256i*>(live + i0);
        __m256i diff = _mm256_setzero_si256();
        if (const std::uintptr_t start = starts[b]) {
            __m256i e = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(start)), steps);
            for (std::size_t k = 0; k < kRun / 4; ++k) {
                diff = _mm256_or_si256(diff, _mm256_xor_si256(_mm256_loadu_si256(l + k), e));
                e = _mm256_add_epi64(e, step4);
            }
        } else {
            const __m128i* d = reinterpret_cast<const __m128i*>(delta + i0);
            for (std::size_t k = 0; k < kRun / 4; ++k) {
                const __m256i off = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_loadu_si128(d + k)), 4);
                diff = _mm256_or_si256(diff, _mm256_xor_si256(_mm256_loadu_si256(l + k), _mm256_add_epi64(vbase, off)));
            }
        }
        if (!_mm256_testz_si256(diff, diff))
            return false;
    }
    return equal_tail(live, base, delta, full, n);
}

__attribute__((target("avx512f"))) bool equal_avx512(const std::uintptr_t* live, std::uintptr_t base,
                                                     const std::int32_t* delta, const std::uintptr_t* starts,
                                                     std::size_t n) noexcept {
    const __m512i vbase = _mm512_set1_epi64(static_cast<long long>(base));
    const __m512i steps = _mm512_setr_epi64(0, kStep, 2 * kStep, 3 * kStep, 4 * kStep, 5 * kStep, 6 * kStep, 7 * kStep);
    const __m512i step8 = _mm512_set1_epi64(8 * kStep);
    const std::size_t full = n - n % kRun;
    for (std::size_t b = 0; b * kRun < full; ++b) {
        const std::size_t i0 = b * kRun;
        const std::uintptr_t* l = live + i0;
        __mmask8 bad = 0;
        if (const std::uintptr_t start = starts[b]) {
            __m512i e = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(start)), steps);
            for (std::size_t k = 0; k < kRun / 8; ++k) {
                bad |= _mm512_cmpneq_epi64_mask(_mm512_loadu_si512(l + 8 * k), e);
                e = _mm512_add_epi64(e, step8);
            }
        } else {
            for (std::size_t k = 0; k < kRun / 8; ++k) {
                const __m512i off = _mm512_slli_epi64(
                    _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(delta + i0 + 8 * k))), 4);
                bad |= _mm512_cmpneq_epi64_mask(_mm512_loadu_si512(l + 8 * k), _mm512_add_epi64(vbase, off));
            }
        }
        if (bad)
            return false;
    }
    return equal_tail(live, base, delta, full, n);
}

using EqualFn = bool (*)(const std::uintptr_t*, std::uintptr_t, const std::int32_t*, const std::uint64_t*,
                         std::size_t) noexcept;

EqualFn pick() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return equal_avx512;
    if (__builtin_cpu_supports("avx2"))
        return equal_avx2;
    return equal_portable;
}

const EqualFn kEqual = pick();

}  // namespace

bool pack(const std::uintptr_t* addr, std::size_t n, std::uintptr_t& base, std::int32_t* delta,
          std::uintptr_t* starts) noexcept {
    base = n ? addr[0] : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::intptr_t d = static_cast<std::intptr_t>(addr[i] - base);
        if (d % 16 != 0 || d / 16 > INT32_MAX || d / 16 < INT32_MIN)
            return false;
        delta[i] = static_cast<std::int32_t>(d / 16);
    }
    for (std::size_t b = 0; b < blocks(n); ++b) {
        bool run = addr[b * kRun] != 0;
        for (std::size_t k = 1; k < kRun && run; ++k)
            run = addr[b * kRun + k] == addr[b * kRun] + k * kStep;
        starts[b] = run ? addr[b * kRun] : 0;
    }
    return true;
}

bool equal(const std::uintptr_t* live, std::uintptr_t base, const std::int32_t* delta, const std::uintptr_t* starts,
           std::size_t n) noexcept {
    return kEqual(live, base, delta, starts, n);
}

}  // namespace qv::core::address_pack
