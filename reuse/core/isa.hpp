// The instruction sets the kernels are written for. Each kernel family
// picks the best one the processor runs, once, and offers every one by
// name for tests (the portable one where the processor lacks the others).
#pragma once

namespace qv::core {

enum class Isa { portable, avx2, avx512 };

// The best set this processor runs; with `need_bw`, AVX-512 counts only
// together with AVX-512BW.
inline Isa best_isa(bool need_bw = false) noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && (!need_bw || __builtin_cpu_supports("avx512bw")))
        return Isa::avx512;
    if (__builtin_cpu_supports("avx2"))
        return Isa::avx2;
    return Isa::portable;
}

// Whether code for `isa` runs where `best` is the best set.
constexpr bool runs(Isa best, Isa isa) noexcept {
    return isa == Isa::portable || (isa == Isa::avx2 && best != Isa::portable) || best == Isa::avx512;
}

// Of one kernel's three implementations, the one for `isa` where that set
// runs (the best set being `best`), else the portable one.
template <class Fn>
constexpr Fn choose(Isa best, Isa isa, Fn portable, Fn avx2, Fn avx512) noexcept {
    if (!runs(best, isa))
        return portable;
    return isa == Isa::avx512 ? avx512 : isa == Isa::avx2 ? avx2 : portable;
}

}  // namespace qv::core
