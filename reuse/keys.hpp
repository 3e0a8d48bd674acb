// The keys of exact and semantic memory, all three formats in one place:
//
//   exact (ask)      context hash + "|" + _sha(_norm(question))
//   gateway          "|gw|" + _sha(_norm(prompt))
//   semantic (ask)   (doc_id or "") + "|sem|" + _sha(entry's question)
//
// The exact and gateway keys index exact memory; the semantic key is what a
// semantic hit reports to the store's record_event hook.
#pragma once
#include "py/ref.hpp"

namespace qv::keys {

py::Ref exact(PyObject* ctx_hash, PyObject* question);
py::Ref gateway(PyObject* prompt);
// doc_id: null when ask() named no document.
py::Ref semantic(PyObject* doc_id, PyObject* entry_question);

}  // namespace qv::keys
