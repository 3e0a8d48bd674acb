/*
 * Replaces every global operator new and delete in the extension with malloc-based allocation that
 * can be made to fail by count. While armed, each allocation attempt increments seen, and attempts
 * past the first budget fail by throwing std::bad_alloc, or by returning nullptr for the nothrow
 * forms. The hook arms and disarms this from Python.
 */
#include "py/alloc_fault.hpp"

#include "py/boundary.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qv::py::alloc_fault {
namespace {

std::atomic<bool> armed{false};
std::atomic<long long> budget{0};
std::atomic<long long> seen{0};

// False when this allocation is to fail.
inline bool may_allocate() noexcept {
    if (!armed.load(std::memory_order_relaxed))
        return true;
    // fetch_add returns the count before this attempt, so with budget 2 attempts 0 and 1 succeed
    // and every later one fails; refused attempts are counted as well.
    return seen.fetch_add(1, std::memory_order_relaxed) < budget.load(std::memory_order_relaxed);
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
    void* p = nullptr;
    if (may_allocate()) {
        // Zero-byte requests are raised to one byte so a successful new still gets a real block.
        if (n == 0)
            n = 1;
        // Plain new passes align 0 and takes the malloc path; only over-aligned requests use
        // posix_memalign.
        if (align <= alignof(std::max_align_t))
            p = std::malloc(n);
        else if (posix_memalign(&p, align, n) != 0)
            p = nullptr;
    }
    if (!p && !nothrow)
        throw std::bad_alloc();
    return p;
}

PyObject* hook(PyObject*, PyObject* arg) {
    if (arg == Py_None) {
        armed.store(false);
        // The returned count includes the attempts that were refused.
        return PyLong_FromLongLong(seen.load());
    }
    const long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "the budget must be at least 0");
        return nullptr;
    }
    seen.store(0);
    budget.store(n);
    armed.store(true);
    Py_RETURN_NONE;
}

}  // namespace

bool wanted() noexcept {
    const char* v = std::getenv("QV_ALLOC_FAULT_HOOK");
    // Any non-empty value whose first character is not '0' enables the hook, so "1" does and "0"
    // does not.
    return v && *v && *v != '0';
}

PyMethodDef hook_def = {"__alloc_fault__", method<hook>(), METH_O, nullptr};

}  // namespace qv::py::alloc_fault

using qv::py::alloc_fault::allocate;

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}
// free releases every block because each came from malloc or posix_memalign, so the size and
// alignment arguments go unused.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
