// Float32 dot products for the semantic filter, with one fixed evaluation
// order shared by every instruction set, so that the AVX-512, AVX2 and
// portable builds return the same bits for the same input.
//
// Order: 64 lanes. Product i (rounded to float32) is added to lane i % 64,
// lanes taken in increasing i; then the lanes are folded pairwise
// (lane[j] += lane[j + w] for w = 32, 16, ..., 1). No fused multiply-add
// (the file is built with -ffp-contract=off).
#pragma once
#include "core/isa.hpp"

#include <cstddef>

namespace qv::core::f32 {

inline constexpr std::size_t kLanes = 64;
inline constexpr std::size_t kFoldSteps = 6;   // log2(kLanes)

// The most roundings any product meets on its way into the result: its own
// rounding, one per addition into its lane, one per fold step.
inline constexpr std::size_t rounding_depth(std::size_t n) noexcept {
    return 1 + (n + kLanes - 1) / kLanes + kFoldSteps;
}

// Sum over i < n of a[i] * b[i] in the order above, with the best
// implementation this processor runs.
float dot(const float* a, const float* b, std::size_t n) noexcept;

// The individual implementations (the two vector ones only where the
// processor supports them; see available()).
using core::Isa;
bool available(Isa isa) noexcept;
float dot_with(Isa isa, const float* a, const float* b, std::size_t n) noexcept;
Isa selected() noexcept;

}  // namespace qv::core::f32
