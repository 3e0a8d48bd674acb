// Context routing: the best chunk of an ingested document, the top chunks on
// a close call, or the whole document when retrieval is unsure.
#pragma once
#include "py/ref.hpp"

namespace qv::routing {

// _route_context(doc_id, q_emb, trace): the context and its label ("none",
// "escalate", "top1" or "top<k>"); notes the decision in trace.
int route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, py::Ref& context, py::Ref& label);
PyObject* route_context_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::routing
