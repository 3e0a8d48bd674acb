// ingest(doc_id, text): the text split into chunks, each chunk embedded, and
// the document record {"chunks", "emb", "hash"} stored under doc_id.
#pragma once
#include "py/ref.hpp"

namespace qv::ingest {

PyObject* ingest_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::ingest
