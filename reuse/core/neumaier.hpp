// Compensated (Neumaier) summation of products, the one rule every
// similarity in the engine follows. Built with -ffp-contract=off: a fused
// multiply-add would change the last bit of the results.
#pragma once
#include <cmath>
#include <cstddef>

namespace qv::core {

struct Neumaier {
    double s = 0.0;
    double c = 0.0;

    // c gains (s - t) + x when |s| >= |x|, else (x - t) + s: written as a
    // select of the larger and smaller term so the loop has no branch.
    void add(double x) noexcept {
        const double t = s + x;
        const bool s_big = std::fabs(s) >= std::fabs(x);
        const double big = s_big ? s : x;
        const double small = s_big ? x : s;
        c += (big - t) + small;
        s = t;
    }
    // s + c when the compensation is non-zero and finite, else s.
    double result() const noexcept { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }
};

inline double dot_neumaier(const double* a, const double* b, std::size_t n) noexcept {
    Neumaier acc;
    for (std::size_t i = 0; i < n; ++i)
        acc.add(a[i] * b[i]);
    return acc.result();
}

}  // namespace qv::core
