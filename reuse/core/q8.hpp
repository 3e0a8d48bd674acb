// The semantic pre-filter's arithmetic: vectors as small integers times a
// power of two, with rigorous bounds of what that form loses, and exact
// integer dot products of two such forms (16-bit query values against
// 8-bit entry values). Integer sums are exact, so every instruction set
// returns the same value.
//
// For a query q = sq*Q + dq and an entry v = se*E + de (Q, E integer
// vectors, dq, de the residuals), over any common prefix
//     q.v - sq*se*(Q.E) = sq*Q.de + dq.se*E + dq.de,
// so by Cauchy-Schwarz |q.v - sq*se*(Q.E)| <= |sq Q||de| + |dq||se E| + |dq||de|,
// every norm bounded above by the Form of each vector. sq*se*(Q.E) itself
// is exact in double: a power of two times an integer below 2^53.
#pragma once
#include "core/isa.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qv::core::q8 {

// The value ranges the kernels are written for; within them no partial sum
// overflows.
inline constexpr int kQueryMax = 32767;
inline constexpr int kEntryMax = 127;

// The largest magnitude a Form takes, and the smallest nonzero one.
inline constexpr double kMaxMagnitude = 0x1p32;
inline constexpr double kMinMagnitude = 0x1p-200;

// Sum over i < n of q[i] * e[i], for |q[i]| <= kQueryMax and
// |e[i]| <= kEntryMax, with the best implementation this processor runs.
std::int64_t dot(const std::int16_t* q, const std::int8_t* e, std::size_t n) noexcept;

// One implementation by name (the portable one where the processor lacks
// the others); the AVX-512 one needs AVX-512BW as well.
using core::Isa;
bool available(Isa isa) noexcept;
std::int64_t dot_with(Isa isa, const std::int16_t* q, const std::int8_t* e, std::size_t n) noexcept;

// An upper bound of the 2-norm from the sum of squares of n values (each
// at most 2^32 in magnitude), summed left to right in double: recursive
// summation errs by at most gamma_n(u) relative, squares that underflow
// lose at most 2^-1075 each, the square root rounds once.
inline double norm_bound(double sum_sq, std::size_t n) noexcept {
    const double rel = 1.0 + static_cast<double>(n + 2) * 0x1p-52;
    return std::sqrt(sum_sq * rel + static_cast<double>(n) * 0x1p-1074) * (1.0 + 0x1p-51);
}

// A vector's integer form: k_i = round(x_i / scale), |k_i| <= limit, for
// the smallest power of two `scale` that allows it.
struct Form {
    double scale = 0.0;   // 0: no form (values out of range, or too many)
    double norm = 0.0;    // >= |scale * k|_2
    double resid = 0.0;   // >= |x - scale * k|_2
};

// The scale for largest magnitude m; 0 for m outside {0} and
// [kMinMagnitude, kMaxMagnitude].
double scale_for(double m, int limit) noexcept;

// Writes k to out[0..n) and returns the Form; x(i) gives value i, every
// value finite.
//
// The residual is computed exactly: x/scale is exact (scale a power of two
// of at least 2^-215, the quotient at most `limit`; a quotient that
// underflows rounds to k = 0, leaving r = x). For k != 0, |x/scale - k| <= 1/2
// and |k| >= 1 put x/scale and k within a factor of two of each other, so
// their difference f is exact (Sterbenz), and so is scale*f (no underflow:
// scale >= 2^-215 and |f| >= 2^-60 unless f = 0). So r = x - scale*k is a
// double and the subtraction returns it.
template <class Int, class Get>
Form quantize(Get x, std::size_t n, int limit, Int* out) noexcept {
    Form form;
    if (n > (std::size_t{1} << 20))
        return form;   // keeps the sum of k^2 below 2^53
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        m = std::max(m, std::fabs(x(i)));
    const double s = scale_for(m, limit);
    if (s == 0.0)
        return form;
    std::int64_t sum_k2 = 0;
    double sum_r2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double k = std::nearbyint(x(i) / s);
        out[i] = static_cast<Int>(k);
        sum_k2 += static_cast<std::int64_t>(k) * static_cast<std::int64_t>(k);
        const double r = x(i) - s * k;
        sum_r2 += r * r;
    }
    form.scale = s;
    // sum_k2 converts exactly; the root rounds once; s is exact.
    form.norm = s * std::sqrt(static_cast<double>(sum_k2)) * (1.0 + 0x1p-50);
    form.resid = norm_bound(sum_r2, n);
    return form;
}

// Upper bound of |q.v - scale_q*scale_e*(Q.E)| for two forms (over any
// common prefix), with the rounding of its own arithmetic covered.
inline double error_bound(const Form& q, const Form& e) noexcept {
    return (q.norm * e.resid + q.resid * e.norm + q.resid * e.resid) * (1.0 + 0x1p-40);
}

}  // namespace qv::core::q8
