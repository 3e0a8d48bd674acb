// Meaning events and traces: the trace entry, and _event, which hands an
// answer's outcome to the contract module when there is one.
#pragma once
#include "py/ref.hpp"

namespace qv::events {

// Appends {"cell": cell, "note": note} to trace.
int trace_add(PyObject* trace, PyObject* cell, PyObject* note);
// Appends {"cell": cell, "note": fmt % args} (args: a tuple).
int trace_note(PyObject* trace, PyObject* cell, PyObject* fmt, PyObject* args);

// _event(question, claim, confidence, route, source, provenance, trace, doc_id).
py::Ref event(PyObject* self, PyObject* const args[8]);
PyObject* event_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::events
