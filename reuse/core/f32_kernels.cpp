/*
 * Computes float32 dot products in one fixed lane order, using portable, AVX2 and AVX-512 kernels,
 * one of which is picked at load time. Each vector kernel keeps 64 float lanes in registers and
 * adds whole blocks of 64 products. It then stores the lanes in order to an array and hands them
 * to finish, so all kernels share the tail and the fold.
 */
#include "core/f32_kernels.hpp"

#include <immintrin.h>

namespace qv::core::f32 {
namespace {

// Adds the products past the last whole block of 64 into their lanes, then
// folds the lanes. Shared by every implementation: scalar float arithmetic
// rounds exactly as one lane of a vector instruction does.
float finish(float* lanes, const float* a, const float* b, std::size_t full, std::size_t n) noexcept {
    for (std::size_t i = full; i < n; ++i) {
        const float p = a[i] * b[i];
        // full is a multiple of 64, so lane i - full is lane i % 64. For n = 150, full = 128 and
        // products 128..149 go to lanes 0..21.
        lanes[i - full] = lanes[i - full] + p;
    }
    // w runs 32, 16, ..., 1; halving 1 gives 0, which ends the loop.
    for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
        for (std::size_t j = 0; j < w; ++j)
            lanes[j] = lanes[j] + lanes[j + w];
    return lanes[0];
}

float dot_portable(const float* a, const float* b, std::size_t n) noexcept {
    float lanes[kLanes] = {};
    const std::size_t full = n - n % kLanes;
    for (std::size_t i = 0; i < full; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float p = a[i + j] * b[i + j];
            lanes[j] = lanes[j] + p;
        }
    return finish(lanes, a, b, full, n);
}

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
    // Eight registers of eight floats: element j of acc[k] is lane 8k + j. Storing them in order
    // at offset 8k gives the portable lane layout.
    __m256 acc[8];
    for (auto& r : acc)
        r = _mm256_setzero_ps();
    const std::size_t full = n - n % kLanes;
    for (std::size_t i = 0; i < full; i += kLanes)
        for (int k = 0; k < 8; ++k) {
            // Multiply and add are separate instructions, so each product is rounded before it is
            // added.
            const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(a + i + 8 * k), _mm256_loadu_ps(b + i + 8 * k));
            acc[k] = _mm256_add_ps(acc[k], p);
        }
    // _mm256_store_ps requires 32-byte alignment.
    alignas(32) float lanes[kLanes];
    for (int k = 0; k < 8; ++k)
        _mm256_store_ps(lanes + 8 * k, acc[k]);
    return finish(lanes, a, b, full, n);
}

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 acc[4];
    for (auto& r : acc)
        r = _mm512_setzero_ps();
    const std::size_t full = n - n % kLanes;
    for (std::size_t i = 0; i < full; i += kLanes)
        for (int k = 0; k < 4; ++k) {
            const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(a + i + 16 * k), _mm512_loadu_ps(b + i + 16 * k));
            acc[k] = _mm512_add_ps(acc[k], p);
        }
    alignas(64) float lanes[kLanes];
    for (int k = 0; k < 4; ++k)
        _mm512_store_ps(lanes + 16 * k, acc[k]);
    return finish(lanes, a, b, full, n);
}

using DotFn = float (*)(const float*, const float*, std::size_t) noexcept;

const Isa kSelected = best_isa();

DotFn fn_of(Isa isa) noexcept { return choose<DotFn>(kSelected, isa, dot_portable, dot_avx2, dot_avx512); }

const DotFn kDot = fn_of(kSelected);

}  // namespace

float dot(const float* a, const float* b, std::size_t n) noexcept { return kDot(a, b, n); }

// When this is false, dot_with uses the portable kernel for isa.
bool available(Isa isa) noexcept { return runs(kSelected, isa); }

float dot_with(Isa isa, const float* a, const float* b, std::size_t n) noexcept {
    return fn_of(isa)(a, b, n);
}

Isa selected() noexcept { return kSelected; }

}  // namespace qv::core::f32
