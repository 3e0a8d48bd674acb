// Compact copies of address arrays, compared against a live array as fast
// as the live array can be read. Used to prove that a list still holds the
// very objects it held when it was copied.
//
// Objects of one size class handed out one after another sit kStep bytes
// apart, so most addresses are the one before plus kStep. The packed form
// lists only the others ("breaks"): address 0 and every address that does
// not follow its predecessor that way, each with its index. Comparing
// checks each break directly and every other position by its step from the
// position before, which by induction from position 0 proves every address
// while reading nothing but the live array and the few breaks.
#pragma once
#include "core/isa.hpp"

#include <cstddef>
#include <cstdint>

namespace qv::core::address_pack {

inline constexpr std::uintptr_t kStep = 32;

struct Break {
    std::uint64_t at;
    std::uintptr_t addr;
};

// How many breaks n addresses have.
std::size_t count_breaks(const std::uintptr_t* addr, std::size_t n) noexcept;

// Writes the breaks of n addresses (count_breaks of them).
void pack(const std::uintptr_t* addr, std::size_t n, Break* breaks) noexcept;

// live[i] equals address i of the packed form, for every i < n.
bool equal(const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks, std::size_t n) noexcept;

// One implementation by name (the portable one where the processor lacks
// the others).
bool equal_with(Isa isa, const std::uintptr_t* live, const Break* breaks, std::size_t n_breaks,
                std::size_t n) noexcept;

// Calls f(i, address i) for i = 0, 1, ..., n - 1.
template <class F>
void for_each(const Break* breaks, std::size_t n_breaks, std::size_t n, F&& f) {
    std::size_t k = 0;
    std::uintptr_t a = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (k < n_breaks && breaks[k].at == i)
            a = breaks[k++].addr;
        else
            a += kStep;
        f(i, a);
    }
}

}  // namespace qv::core::address_pack
