// ReuseEngine: the object through which an application uses the engine.
// Its state is three ordinary attributes (cfg, store, stats); everything
// else lives in the store's containers.
#pragma once
#include "py/names.hpp"
#include "py/ref.hpp"

namespace qv::engine {

PyTypeObject* make_type();

// self.cfg / self.store / self.stats, read anew at every use.
py::Ref cfg(PyObject* self);
py::Ref stats(PyObject* self);
// self.store.<member>: what the docs/exact_mem/sem_mem/corrections properties give.
py::Ref store_member(PyObject* self, PyObject* member);

// Truth of the configuration field self.cfg.<name>: 1, 0, or -1 on error.
int flag(PyObject* self, PyObject* name);

// self.stats[key] += amount (1 when amount is null).
int count(PyObject* self, PyObject* key, PyObject* amount = nullptr);

// Unpacks a 2-item iterable as `a, b = obj` does.
int unpack2(PyObject* obj, py::Ref& a, py::Ref& b);

// The engine's methods as its own operations call them: through the
// instance, so an override on a subclass or on the instance is honoured, and
// straight into C++ when the method is the engine's own.
py::Ref call_embed(PyObject* self, PyObject* text);
int call_model(PyObject* self, PyObject* context, PyObject* question, py::Ref& answer, py::Ref& tokens);
int call_route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, py::Ref& context,
                       py::Ref& label);
int call_apply_correction(PyObject* self, PyObject* claim, PyObject* trace, py::Ref& out, int& corrected);
py::Ref call_event(PyObject* self, PyObject* const args[8]);

}  // namespace qv::engine

// The operations themselves, one concept per file.
namespace qv::model_client {
py::Ref embed(PyObject* self, PyObject* text);
int call(PyObject* self, PyObject* context, PyObject* question, py::Ref& answer, py::Ref& tokens);
PyObject* embed_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* call_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::model_client

namespace qv::routing {
PyObject* ingest_py(PyObject* self, PyObject* args, PyObject* kw);
int route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, py::Ref& context,
                  py::Ref& label);
PyObject* route_context_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::routing

namespace qv::corrections {
int apply(PyObject* self, PyObject* claim, PyObject* trace, py::Ref& out, int& corrected);
PyObject* apply_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* correct_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::corrections

namespace qv::events {
// {"cell": cell, "note": note}, appended to trace.
int trace_add(PyObject* trace, PyObject* cell, PyObject* note);
py::Ref event(PyObject* self, PyObject* const args[8]);
PyObject* event_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::events

namespace qv::pipeline {
PyObject* ask_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::pipeline

namespace qv::gateway {
PyObject* recall_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* learn_py(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace qv::gateway
