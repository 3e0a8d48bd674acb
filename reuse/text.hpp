// Text helpers of the engine: _sha, _norm and the note formatting.
#pragma once
#include "py/ref.hpp"

namespace qv::text {

// _sha(s): SHA-256 of the UTF-8 encoding of s as 64 lowercase hex digits.
py::Ref sha(PyObject* s);
// _norm(s): lower case, "." and "," to blanks, white space collapsed.
py::Ref norm(PyObject* s);
// fmt % args, with the interpreter's own %-formatting (args: a tuple).
py::Ref format(PyObject* fmt, PyObject* args);
// The concatenation a + b of two str objects.
py::Ref concat(PyObject* a, PyObject* b);

extern PyMethodDef sha_def;
extern PyMethodDef norm_def;

}  // namespace qv::text
