// Owned references to interpreter objects, and the handful of call helpers
// built on them. Every PyObject* this module owns lives in a Ref; a function
// that fails returns an empty Ref (or -1) with the Python error set, and every
// caller propagates it at once.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace qv::py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (or nullptr from a failed API call).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    Ref dup() const noexcept { return borrow(p_); }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }
inline Ref getitem(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }

// Calls obj.name(*args) through the vectorcall protocol.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls f(*args).
template <class... A>
Ref call(PyObject* f, A... args) {
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(f, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}
inline Ref call(PyObject* f) { return Ref::steal(PyObject_CallNoArgs(f)); }

// Calls f(*pos, **kw) where kwnames is a tuple of the keyword names that
// follow the positional values in `stack`.
inline Ref call_kw(PyObject* f, PyObject* const* stack, std::size_t npos, PyObject* kwnames) {
    return Ref::steal(PyObject_Vectorcall(f, stack, npos, kwnames));
}

inline Ref new_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref new_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref new_str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref new_str(const char* s, Py_ssize_t n) { return Ref::steal(PyUnicode_FromStringAndSize(s, n)); }

// A tuple built from borrowed items (each gets a new reference).
template <class... A>
Ref tuple_of(A... items) {
    return Ref::steal(PyTuple_Pack(sizeof...(A), items...));
}

// Truth test; -1 on error.
inline int truth(PyObject* o) { return PyObject_IsTrue(o); }

}  // namespace qv::py
