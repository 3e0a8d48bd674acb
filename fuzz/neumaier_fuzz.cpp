// dot_neumaier on arbitrary doubles (NaN, infinities, subnormals included).
//
// Input: pairs of 8-byte doubles (a[i], b[i]).  Always: no sanitizer report,
// the result is the same with the arguments swapped, and one pair gives
// exactly its product.  When every product and the whole sum stay well
// inside the finite range, the result is within the compensated summation
// bound of the sum of the products (computed in quad precision here).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/neumaier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = size / 16;
    // Exactly n elements each on the heap: a read past either end is reported.
    auto* a = static_cast<double*>(std::malloc(n * sizeof(double) + 1));
    auto* b = static_cast<double*>(std::malloc(n * sizeof(double) + 1));
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&a[i], data + 16 * i, 8);
        std::memcpy(&b[i], data + 16 * i + 8, 8);
    }
    const double r = qv::core::dot_neumaier(a, b, n);
    const double r_swapped = qv::core::dot_neumaier(b, a, n);
    if (!(r == r_swapped || (std::isnan(r) && std::isnan(r_swapped)))) std::abort();
    if (n == 0 && r != 0.0) std::abort();
    if (n == 1) {
        const double p = a[0] * b[0];
        if (!(r == p || (std::isnan(r) && std::isnan(p)))) std::abort();
    }

    bool tame = true;
    __float128 exact = 0, mag = 0;
    for (std::size_t i = 0; i < n && tame; ++i) {
        const double p = a[i] * b[i];
        if (!std::isfinite(p) || std::fabs(p) > 1e300) tame = false;
        exact += static_cast<__float128>(p);
        mag += static_cast<__float128>(std::fabs(p));
    }
    if (tame && mag < static_cast<__float128>(1e300)) {
        const __float128 u = static_cast<__float128>(std::ldexp(1.0, -53));
        const __float128 tiny = static_cast<__float128>(std::ldexp(1.0, -1070));
        const __float128 err = static_cast<__float128>(r) - exact;
        const __float128 abs_err = err < 0 ? -err : err;
        const __float128 abs_exact = exact < 0 ? -exact : exact;
        const __float128 bound = 2 * u * abs_exact + 4 * (n + 1) * u * u * mag + (n + 1) * tiny;
        if (!std::isfinite(r) || abs_err > bound) {
            std::fprintf(stderr, "n=%zu r=%.17g exact=%.17g bound=%.3g\n", n, r,
                         static_cast<double>(exact), static_cast<double>(bound));
            std::abort();
        }
    }
    std::free(a);
    std::free(b);
    return 0;
}
