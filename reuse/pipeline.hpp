// ask(): the question pipeline. Exact reuse, semantic reuse (with the review
// band), then the model over a routed context; every answer corrected,
// reported to the store's hook and returned as a meaning event record.
#pragma once
#include "py/ref.hpp"

namespace qv::pipeline {

PyObject* ask_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::pipeline
