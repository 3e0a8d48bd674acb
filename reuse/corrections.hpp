// Corrections: correct() stores them; _apply_correction() is the one place
// where they replace a claim (counting and tracing each replacement).
#pragma once
#include "py/ref.hpp"

namespace qv::corrections {

// _apply_correction(claim, trace): `out` is the corrected claim (corrected = 1)
// or the claim itself (corrected = 0).
int apply(PyObject* self, PyObject* claim, PyObject* trace, py::Ref& out, int& corrected);
PyObject* apply_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* correct_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::corrections
