/*
 * Implements the _sha and _norm Python functions, plus thin wrappers over str %-formatting and
 * concatenation. sha hashes a str's UTF-8 bytes directly; for any other object it calls
 * s.encode("utf-8") and hashes the returned buffer, and both paths end in hex_digest_of. norm
 * returns the shared empty string for a falsy input; otherwise it calls lower() and collapses
 * separators in the result. A str result is walked at its own code-unit width by the squeeze
 * template, and any other result goes through replace, split and join calls. Every function
 * reports failure as an empty Ref with a Python error set.
 */
#include "text.hpp"

#include "core/sha256.hpp"
#include "py/boundary.hpp"
#include "py/names.hpp"

#include <string>
#include <vector>

namespace qv::text {
namespace {

using py::N;
using py::Ref;

// Digests len bytes into 64 hex characters and wraps them in a new str. If the digest fails, it
// sets RuntimeError and returns an empty Ref.
Ref hex_digest_of(const void* data, Py_ssize_t len) {
    char hex[64];
    if (!core::sha256_hex(data, static_cast<std::size_t>(len), hex)) {
        PyErr_SetString(PyExc_RuntimeError, "SHA-256 digest failed");
        return {};
    }
    return py::new_str(hex, 64);
}

// Collapses runs of white space, "." and "," into single blanks and drops
// them at both ends; the input is already lower-cased.
template <class CharT>
Ref squeeze(const CharT* s, Py_ssize_t n) {
    std::vector<CharT> out;
    out.reserve(static_cast<std::size_t>(n));
    bool pending_blank = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = s[i];
        if (c == '.' || c == ',' || Py_UNICODE_ISSPACE(c)) {
            // A blank is only marked once something has been written, so leading separators
            // vanish. A marked blank is only written before the next kept character, so trailing
            // ones vanish too. Example: " a., b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out.push_back(static_cast<CharT>(' '));
            pending_blank = false;
        }
        out.push_back(static_cast<CharT>(c));
    }
    // The result is built with the same unit width as the input buffer that was walked.
    int kind = sizeof(CharT) == 1 ? PyUnicode_1BYTE_KIND
             : sizeof(CharT) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
    return Ref::steal(PyUnicode_FromKindAndData(kind, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The same steps through the object protocol, for a lower() that did not
// give a str.
Ref squeeze_generic(PyObject* low) {
    Ref dot = py::new_str("."), comma = py::new_str(","), blank = py::new_str(" ");
    if (!dot || !comma || !blank)
        return {};
    Ref replace = py::new_str("replace");
    if (!replace)
        return {};
    // split() with no argument splits on any run of white space and drops empty pieces. Joining
    // with one blank therefore matches squeeze's collapsing and trimming.
    Ref a = py::call_method(low, replace.get(), dot.get(), blank.get());
    if (!a)
        return {};
    Ref b = py::call_method(a.get(), replace.get(), comma.get(), blank.get());
    if (!b)
        return {};
    Ref parts = py::call_method(b.get(), N.split);
    if (!parts)
        return {};
    return Ref::steal(PyUnicode_Join(blank.get(), parts.get()));
}

PyObject* sha_py(PyObject*, PyObject* s) { return sha(s).release(); }
PyObject* norm_py(PyObject*, PyObject* s) { return norm(s).release(); }

}  // namespace

Ref sha(PyObject* s) {
    if (PyUnicode_Check(s)) {
        Py_ssize_t len = 0;
        // This returns null with an error set when the str has no UTF-8 form, for example a lone
        // surrogate.
        const char* utf8 = PyUnicode_AsUTF8AndSize(s, &len);
        if (!utf8)
            return {};
        return hex_digest_of(utf8, len);
    }
    // Anything else goes the way s.encode("utf-8") would take it.
    Ref codec = py::new_str("utf-8");
    Ref encode = py::new_str("encode");
    if (!codec || !encode)
        return {};
    Ref raw = py::call_method(s, encode.get(), codec.get());
    if (!raw)
        return {};
    Py_buffer view;
    if (PyObject_GetBuffer(raw.get(), &view, PyBUF_SIMPLE) < 0)
        return {};
    // The digest is taken while the buffer view is held, and the view is released before returning
    // on both success and digest failure.
    Ref out = hex_digest_of(view.buf, view.len);
    PyBuffer_Release(&view);
    return out;
}

Ref norm(PyObject* s) {
    const int t = PyObject_IsTrue(s);
    if (t < 0)
        return {};
    // Falsy inputs such as "", None or 0 give the shared empty string without lower() being
    // called.
    if (!t)
        return Ref::borrow(N.empty);
    Ref low = py::call_method(s, N.lower);
    if (!low)
        return {};
    if (!PyUnicode_Check(low.get()))
        return squeeze_generic(low.get());
    PyObject* u = low.get();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(u);
    switch (PyUnicode_KIND(u)) {
    case PyUnicode_1BYTE_KIND: return squeeze(PyUnicode_1BYTE_DATA(u), n);
    case PyUnicode_2BYTE_KIND: return squeeze(PyUnicode_2BYTE_DATA(u), n);
    default: return squeeze(PyUnicode_4BYTE_DATA(u), n);
    }
}

Ref format(PyObject* fmt, PyObject* args) { return Ref::steal(PyUnicode_Format(fmt, args)); }

Ref concat(PyObject* a, PyObject* b) { return Ref::steal(PyUnicode_Concat(a, b)); }

PyMethodDef sha_def = {"_sha", py::method<sha_py>(), METH_O,
                       "_sha(s, /)\n--\n\n"};
PyMethodDef norm_def = {"_norm", py::method<norm_py>(), METH_O,
                        "_norm(s, /)\n--\n\n"};

}  // namespace qv::text
