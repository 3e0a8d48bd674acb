// Compact copies of address arrays, compared against a live array as fast
// as the live array can be read. Used to prove that a list still holds the
// very objects it held when it was copied.
//
// Packed form of n addresses: address i is base + delta[i] * 16. Blocks of
// kRun addresses (aligned to multiples of kRun) that step by exactly
// kStep bytes, as objects of one size class handed out one after another
// do, also have their first address in starts[b] (0 for any other block):
// comparing such a block reads the live addresses and nothing else.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv::core::address_pack {

inline constexpr std::size_t kRun = 32;
inline constexpr std::uintptr_t kStep = 32;

// How many entries `starts` has for n addresses.
inline constexpr std::size_t blocks(std::size_t n) noexcept { return n / kRun; }

// Packs n addresses; false when they do not fit (a difference from the
// first that is not a multiple of 16 or beyond +-32 GiB).
bool pack(const std::uintptr_t* addr, std::size_t n, std::uintptr_t& base, std::int32_t* delta,
          std::uintptr_t* starts) noexcept;

inline std::uintptr_t unpack(std::uintptr_t base, const std::int32_t* delta, std::size_t i) noexcept {
    return base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(delta[i]) * 16);
}

// live[i] == address i for every i < n.
bool equal(const std::uintptr_t* live, std::uintptr_t base, const std::int32_t* delta,
           const std::uintptr_t* starts, std::size_t n) noexcept;

}  // namespace qv::core::address_pack
