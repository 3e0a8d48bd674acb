/*
 * Checks that a live array of addresses still matches a packed list of breaks, and builds that
 * list. count_breaks and pack each scan an address array once. equal forwards to one comparison
 * kernel chosen at load time from portable, AVX2 and AVX-512 versions, and equal_with runs any of
 * them by name. Every kernel matches position 0 against break 0, proves the later positions in
 * order, and then requires that every break was consumed.
 */
#include "core/address_pack.hpp"

#include <immintrin.h>

namespace qv::core::address_pack {
namespace {

// Positions from..n-1 (from >= 1), scalar: the tail of the vector versions
// and the whole of the portable one. `k` is the next break to check.
bool equal_from(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks, std::size_t& k,
                std::size_t from, std::size_t n) noexcept {
    // Breaks must be sorted by index, as pack writes them. A break is checked by value even where
    // the step would also hold. Any other position must differ from its predecessor by exactly
    // kStep, in unsigned arithmetic.
    for (std::size_t i = from; i < n; ++i) {
        if (k < n_breaks && breaks[k].at == i) {
            if (live[i] != breaks[k++].addr)
                return false;
        } else if (live[i] - live[i - 1] != kStep) {
            return false;
        }
    }
    return true;
}

// Position 0 is always the first break.
inline bool first_matches(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks) noexcept {
    return n_breaks > 0 && breaks[0].at == 0 && live[0] == breaks[0].addr;
}

bool equal_portable(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks, std::size_t n) noexcept {
    // An empty live array matches only an empty break list.
    if (n == 0)
        return n_breaks == 0;
    if (!first_matches(live, breaks, n_breaks))
        return false;
    std::size_t k = 1;
    // k == n_breaks fails when a break was never reached, for example one whose index is n or
    // more.
    return equal_from(live, breaks, n_breaks, k, 1, n) && k == n_breaks;
}

// The breaks in [i, i + w), checked directly, as a mask of positions.
inline bool breaks_in(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks, std::size_t& k,
                      std::size_t i, std::size_t w, unsigned& mask) noexcept {
    mask = 0;
    // Consumes the breaks with index below i + w and checks each by value. Bit (index - i) marks a
    // position that the step test must skip; with w = 32 the highest bit is 31.
    for (; k < n_breaks && breaks[k].at < i + w; ++k) {
        if (live[breaks[k].at] != breaks[k].addr)
            return false;
        mask |= 1u << (breaks[k].at - i);
    }
    return true;
}

// The vector versions load the live array in whole aligned groups (one
// load per group, no load split across two groups) and build each
// position's predecessor from the group before.

__attribute__((target("avx2"))) bool equal_avx2(const std::uintptr_t* live, const Break* breaks,
                                                std::size_t n_breaks, std::size_t n) noexcept {
    if (n == 0)
        return n_breaks == 0;
    if (!first_matches(live, breaks, n_breaks))
        return false;
    std::size_t k = 1;
    // Below 8 there is no whole group after group 0, so everything stays scalar. For n = 10,
    // positions 1..3 are scalar, 4..7 are one vector group, and 8..9 are the tail.
    if (n < 8)
        return equal_from(live, breaks, n_breaks, k, 1, n) && k == n_breaks;
    if (!equal_from(live, breaks, n_breaks, k, 1, 4))
        return false;
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kStep));
    __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(live));
    std::size_t i = 4;
    for (; i + 4 <= n; i += 4) {
        unsigned known;
        if (!breaks_in(live, breaks, n_breaks, k, i, 4, known))
            return false;
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(live + i));
        // [last[3], cur[0], cur[1], cur[2]]
        const __m256i prev = _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(last, cur, 0x21), 8);
        const __m256i ok = _mm256_cmpeq_epi64(_mm256_sub_epi64(cur, prev), step);
        // A matching lane is all ones, so its sign bit sets that lane's bit in the 4-bit mask.
        const unsigned good = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(ok)));
        // A position fails only if its step is wrong and no break covers it; breaks_in already
        // checked each break position by value.
        if ((~good & ~known & 0xFu) != 0)
            return false;
        last = cur;
    }
    return equal_from(live, breaks, n_breaks, k, i, n) && k == n_breaks;
}

__attribute__((target("avx512f"))) bool equal_avx512(const std::uintptr_t* live, const Break* breaks,
                                                     std::size_t n_breaks, std::size_t n) noexcept {
    if (n == 0)
        return n_breaks == 0;
    if (!first_matches(live, breaks, n_breaks))
        return false;
    std::size_t k = 1;
    // One round needs positions up to 8 + 32 = 40. For n = 100, positions 1..7 are scalar, rounds
    // at 8 and 40 cover 8..71, and 72..99 are the tail.
    if (n < 40)
        return equal_from(live, breaks, n_breaks, k, 1, n) && k == n_breaks;
    if (!equal_from(live, breaks, n_breaks, k, 1, 8))
        return false;
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(kStep));
    __m512i last = _mm512_loadu_si512(live);
    std::size_t i = 8;
    // Four groups per round: more loads in flight per branch.
    for (; i + 32 <= n; i += 32) {
        unsigned known;
        if (!breaks_in(live, breaks, n_breaks, k, i, 32, known))
            return false;
        const __m512i c0 = _mm512_loadu_si512(live + i);
        const __m512i c1 = _mm512_loadu_si512(live + i + 8);
        const __m512i c2 = _mm512_loadu_si512(live + i + 16);
        const __m512i c3 = _mm512_loadu_si512(live + i + 24);
        // Each position's predecessor: [previous group's last, this group's first seven].
        const unsigned bad = _mm512_cmpneq_epi64_mask(_mm512_sub_epi64(c0, _mm512_alignr_epi64(c0, last, 7)), step) |
                             _mm512_cmpneq_epi64_mask(_mm512_sub_epi64(c1, _mm512_alignr_epi64(c1, c0, 7)), step) << 8 |
                             _mm512_cmpneq_epi64_mask(_mm512_sub_epi64(c2, _mm512_alignr_epi64(c2, c1, 7)), step) << 16 |
                             static_cast<unsigned>(_mm512_cmpneq_epi64_mask(
                                 _mm512_sub_epi64(c3, _mm512_alignr_epi64(c3, c2, 7)), step))
                                 << 24;
        // Group g's failures sit in bits 8g..8g+7, matching breaks_in's numbering. The last mask
        // is widened to unsigned before the shift by 24, so its top bit lands in an unsigned
        // rather than an int.
        if ((bad & ~known) != 0)
            return false;
        last = c3;
    }
    return equal_from(live, breaks, n_breaks, k, i, n) && k == n_breaks;
}

using EqualFn = bool (*)(const std::uintptr_t*, const Break*, std::size_t, std::size_t) noexcept;

// Set once at static initialisation. It is defined before kEqual, so it already holds its value
// when kEqual's initialiser calls fn_of.
const Isa kSelected = best_isa();

EqualFn fn_of(Isa isa) noexcept {
    return choose<EqualFn>(kSelected, isa, equal_portable, equal_avx2, equal_avx512);
}

const EqualFn kEqual = fn_of(kSelected);

}  // namespace

std::size_t count_breaks(const std::uintptr_t* addr, std::size_t n) noexcept {
    // Address 0 always counts as a break. For example, 100, 132, 164, 300, 332 give 2 breaks.
    std::size_t c = n ? 1 : 0;
    for (std::size_t i = 1; i < n; ++i)
        c += addr[i] - addr[i - 1] != kStep;
    return c;
}

// breaks needs room for count_breaks(addr, n) entries. The example above writes {0, 100} and {3,
// 300}, sorted by index.
void pack(const std::uintptr_t* addr, std::size_t n, Break* breaks) noexcept {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || addr[i] - addr[i - 1] != kStep)
            breaks[k++] = Break{i, addr[i]};
}

bool equal(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks, std::size_t n) noexcept {
    return kEqual(live, breaks, n_breaks, n);
}

bool equal_with(Isa isa, const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks,
                std::size_t n) noexcept {
    return fn_of(isa)(live, breaks, n_breaks, n);
}

}  // namespace qv::core::address_pack
