// The index beside semantic memory: packed copies of every entry's vector
// (8-bit integers for a first bound, float32 for a second), with what
// proves the copies still match the live containers, used to skip the
// entries that cannot win the semantic search. It changes no result: every
// entry that might reach the best score is scored exactly from its own
// float objects, in order.
#pragma once
#include "py/ref.hpp"
#include "similarity.hpp"

namespace qv::sem_index {

class Index;

// Frees an index and every reference it holds; leaves the pointer null.
void release(Index*& index) noexcept;

// The semantic search of similarity::best_match over an exact _BoundedList,
// answered through (and keeping up to date) the list's index.
// 1: answered, `out` filled; 0: this search needs the plain scan (nothing
// changed, no error); -1: error set.
int search(PyObject* sem, PyObject* q_emb, PyObject* doc_id, similarity::Best& out);

// _BoundedList._index_options (a static method): the index's private
// settings hook for tests and benchmarks (threads, the parallel threshold,
// the proof used).
PyObject* options(PyObject* unused, PyObject* args, PyObject* kw);
extern const char options_doc[];

}  // namespace qv::sem_index

namespace qv::store {
// Where an exact _BoundedList keeps its index (null until the first search).
sem_index::Index*& index_of(PyObject* bounded_list) noexcept;
}  // namespace qv::store
