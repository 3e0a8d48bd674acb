// The one place where C++ exceptions stop: every function the interpreter
// calls (methods, module functions, type slots, the module's init) is bound
// through guarded<F>, which turns std::bad_alloc into MemoryError and any
// other exception into RuntimeError, and returns the failure value of its
// signature (nullptr or -1). Nothing thrown inside the extension reaches
// the interpreter's C frames.
#pragma once
#include "py/ref.hpp"

#include <type_traits>

namespace qv::py {

// Sets the Python error for the exception being handled; call only from a
// catch block.
void set_error_from_exception() noexcept;

template <auto F>
struct Guard;

template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
    static R call(A... args) noexcept {
        try {
            return F(args...);
        } catch (...) {
            set_error_from_exception();
            if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else if constexpr (!std::is_void_v<R>)
                return R(-1);
        }
    }
};

// The guarded form of F, with F's own signature.
template <auto F>
inline constexpr auto guarded = &Guard<F>::call;

// The guarded form of F as the PyCFunction a PyMethodDef holds.
template <auto F>
inline PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<F>));
}

// The guarded form of F as the void* a PyType_Slot holds.
template <auto F>
inline void* slot() {
    return reinterpret_cast<void*>(guarded<F>);
}

}  // namespace qv::py
