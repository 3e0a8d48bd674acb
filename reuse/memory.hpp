// Exact and semantic memory as ask() and the gateway both use them: the two
// lookups and the store-back, written once. The callers add only what is
// theirs (the pipeline: trace, provenance, review band, events; the
// gateway: nothing but corrections).
#pragma once
#include "py/ref.hpp"
#include "similarity.hpp"

namespace qv::memory {

// A question (or a gateway prompt) as the memories see it: its exact key,
// made on first use, and its embedding, fetched once through the engine's
// _embed.
class Query {
public:
    // ctx_hash: the context hash of an ask(); null for a gateway prompt.
    Query(PyObject* self, PyObject* text, PyObject* ctx_hash) : self_(self), text_(text), ctx_hash_(ctx_hash) {}

    PyObject* self() const { return self_; }
    PyObject* text() const { return text_; }
    // Borrowed; -1 on error.
    int key(PyObject*& out);
    int embedding(PyObject*& out);

private:
    PyObject* self_;
    PyObject* text_;
    PyObject* ctx_hash_;
    py::Ref key_, emb_;
};

// Exact memory, when use_exact is on: 1 with the stored answer when the key
// is there (counted as exact_reuse), 0 when not, -1 on error.
int recall_exact(Query& q, py::Ref& stored);

// Semantic memory, when use_semantic is on and it holds anything: the best
// entry (of doc_id's entries only, when doc_id is non-null) and its score
// against cfg.semantic_threshold. A hit is counted as semantic_reuse.
struct SemanticMatch {
    enum class Kind { none, below, hit } kind = Kind::none;
    py::Ref entry, score;
    py::Ref cfg, threshold;  // as read for this match (below and hit)
};
int recall_semantic(Query& q, PyObject* doc_id, SemanticMatch& out);

// The store-back: exact[key] = answer when use_exact is on, then a new
// semantic entry {"q_emb", "question", "answer", "doc_id", "event": None}
// when use_semantic is on.
int remember(Query& q, PyObject* answer, PyObject* doc_id);

// score >= bound as the interpreter compares them: 1, 0, or -1 on error.
int at_least(PyObject* score, PyObject* bound);

}  // namespace qv::memory
