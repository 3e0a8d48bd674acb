// The prompt-only gateway: recall and learn over the same exact and semantic
// memories as ask() (through memory.hpp), without documents, the review
// band, events or traces.
#pragma once
#include "py/ref.hpp"

namespace qv::gateway {

PyObject* recall_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* learn_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::gateway
