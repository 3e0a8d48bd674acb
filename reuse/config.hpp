// ReuseConfig: the engine's configuration, a plain class whose thirteen
// fields are ordinary instance attributes, read at the moment of use.
#pragma once
#include "py/ref.hpp"

namespace qv::config {

PyTypeObject* make_type();

// A new ReuseConfig() with every default.
py::Ref new_default();

// cfg.<name>, and its truth value (-1 on error).
inline py::Ref field(PyObject* cfg, PyObject* name) { return py::getattr(cfg, name); }
int flag(PyObject* cfg, PyObject* name);

}  // namespace qv::config
