// ReuseEngine: the object through which an application uses the engine.
// Its state is three ordinary attributes (cfg, store, stats); everything
// else lives in the store's containers. This header declares the object
// and what every operation reads of it; each operation has its own header
// (ingest, routing, corrections, events, pipeline, gateway, model_client).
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
