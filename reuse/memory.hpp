// Keys and entries of exact and semantic memory, shared by the question
// pipeline and the gateway.
#pragma once
#include "py/ref.hpp"

namespace qv::memory {

// A new semantic-memory entry {"q_emb", "question", "answer", "doc_id", "event": None}.
py::Ref sem_entry(PyObject* q_emb, PyObject* question, PyObject* answer, PyObject* doc_id);

// store.sem.append(entry) through the engine's sem_mem.
int sem_append(PyObject* self, PyObject* entry);

// score >= bound as the interpreter compares them: 1, 0, or -1 on error.
int at_least(PyObject* score, PyObject* bound);

}  // namespace qv::memory
