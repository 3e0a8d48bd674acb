// _cos and the semantic search over semantic memory.
#pragma once
#include "py/ref.hpp"

#include <vector>

namespace qv::similarity {

// _cos(a, b): Neumaier-compensated dot product over the common length.
py::Ref cos(PyObject* a, PyObject* b);

struct Best {
    py::Ref entry;   // the winning entry, empty when nothing beat -1.0
    py::Ref score;   // its similarity
};

// Scans `sem` from the oldest entry to the newest for the entry whose
// "q_emb" is most similar to q_emb; the oldest of equals wins, and a score
// must be strictly above -1.0 to win. With doc_id non-null, entries whose
// "doc_id" differs from it are skipped. Returns -1 with an error set.
int best_match(PyObject* sem, PyObject* q_emb, PyObject* doc_id, Best& out);

// The values of a list or tuple of exact floats; false for anything else.
bool as_doubles(PyObject* v, std::vector<double>& out);
// The score of q against v when v is a list or tuple of exact floats.
bool dot_doubles(const std::vector<double>& q, PyObject* v, double& out);

extern PyMethodDef cos_def;

}  // namespace qv::similarity
