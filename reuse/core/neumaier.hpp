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

    void add(double x) noexcept {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x))
            c += (s - t) + x;
        else
            c += (x - t) + s;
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
