/*
 * Implements the lookups and the store-back shared by ask() and the gateway. A Query caches its
 * key and its embedding, so a lookup followed by remember hashes and embeds the text only once.
 * Each step reads its flag (use_exact, use_semantic) from the configuration at the moment of the
 * call. Results follow one rule: -1 with an error set, otherwise 0 or 1.
 */
#include "memory.hpp"

#include "config.hpp"
#include "engine.hpp"
#include "keys.hpp"
#include "py/mapping.hpp"

namespace qv::memory {

using py::N;
using py::Ref;

int Query::key(PyObject*& out) {
    if (!key_) {
        // The presence of a context hash picks the key format: ask() passes one, the gateway
        // passes null.
        key_ = ctx_hash_ ? keys::exact(ctx_hash_, text_) : keys::gateway(text_);
        if (!key_)
            return -1;
    }
    out = key_.get();
    return 0;
}

int Query::embedding(PyObject*& out) {
    if (!emb_) {
        // On failure emb_ stays empty, so a later call tries the embedding again.
        emb_ = engine::call_embed(self_, text_);
        if (!emb_)
            return -1;
    }
    out = emb_.get();
    return 0;
}

int recall_exact(Query& q, Ref& stored) {
    const int use = engine::flag(q.self(), N.use_exact);
    // The flag's 0 or -1 passes straight through, so a disabled memory reads as not found.
    if (use <= 0)
        return use;
    PyObject* key;
    Ref exact = q.key(key) < 0 ? Ref() : engine::store_member(q.self(), N.exact);
    if (!exact)
        return -1;
    const int found = PySequence_Contains(exact.get(), key);
    // Membership is tested before counting, so exact_reuse counts only real hits.
    if (found <= 0)
        return found;
    if (engine::count(q.self(), N.exact_reuse) < 0)
        return -1;
    stored = py::item(exact.get(), key);
    return stored ? 1 : -1;
}

int recall_semantic(Query& q, PyObject* doc_id, SemanticMatch& out) {
    using Kind = SemanticMatch::Kind;
    out.kind = Kind::none;
    const int use = engine::flag(q.self(), N.use_semantic);
    if (use <= 0)
        return use;
    Ref sem = engine::store_member(q.self(), N.sem);
    if (!sem)
        return -1;
    // An empty semantic memory returns 0 before the question is embedded, so no embedding request
    // is spent.
    const int nonempty = PyObject_IsTrue(sem.get());
    if (nonempty <= 0)
        return nonempty;
    PyObject* q_emb;
    if (q.embedding(q_emb) < 0)
        return -1;
    similarity::Best best;
    if (similarity::best_match(sem.get(), q_emb, doc_id, best) < 0)
        return -1;
    // With no candidate, for instance when every entry belongs to another document, kind stays
    // none.
    if (!best.entry)
        return 0;
    out.cfg = engine::cfg(q.self());
    out.threshold = out.cfg ? config::field(out.cfg.get(), N.semantic_threshold) : Ref();
    // A score equal to the threshold counts as a hit: with a threshold of 0.9, a score of 0.9 is
    // reused and 0.8999 is below.
    const int reuse = out.threshold ? at_least(best.score.get(), out.threshold.get()) : -1;
    if (reuse < 0)
        return -1;
    out.entry = std::move(best.entry);
    out.score = std::move(best.score);
    out.kind = reuse ? Kind::hit : Kind::below;
    if (reuse && engine::count(q.self(), N.semantic_reuse) < 0)
        return -1;
    return 0;
}

namespace {

// {"q_emb", "question", "answer", "doc_id", "event": None}
Ref sem_entry(PyObject* q_emb, PyObject* question, PyObject* answer, PyObject* doc_id) {
    Ref e = Ref::steal(PyDict_New());
    if (!e || PyDict_SetItem(e.get(), N.q_emb, q_emb) < 0 || PyDict_SetItem(e.get(), N.question, question) < 0 ||
        PyDict_SetItem(e.get(), N.answer, answer) < 0 || PyDict_SetItem(e.get(), N.doc_id, doc_id) < 0 ||
        PyDict_SetItem(e.get(), N.event, Py_None) < 0)
        return {};
    return e;
}

}  // namespace

int remember(Query& q, PyObject* answer, PyObject* doc_id) {
    // The exact write comes first; if the semantic step then fails, the exact entry is already
    // stored.
    int use = engine::flag(q.self(), N.use_exact);
    if (use < 0)
        return -1;
    if (use) {
        PyObject* key;
        Ref exact = q.key(key) < 0 ? Ref() : engine::store_member(q.self(), N.exact);
        if (!exact || PyObject_SetItem(exact.get(), key, answer) < 0)
            return -1;
    }
    use = engine::flag(q.self(), N.use_semantic);
    if (use <= 0)
        return use;
    PyObject* q_emb;
    if (q.embedding(q_emb) < 0)
        return -1;
    Ref entry = sem_entry(q_emb, q.text(), answer, doc_id);
    Ref sem = entry ? engine::store_member(q.self(), N.sem) : Ref();
    // Semantic memory only grows here: nothing removes or deduplicates, so learning the same
    // question twice adds two entries.
    Ref r = sem ? py::call_method(sem.get(), N.append, entry.get()) : Ref();
    return r ? 0 : -1;
}

int at_least(PyObject* score, PyObject* bound) {
    // Python's rich >= is used, so int, float and other comparable scores work without conversion.
    Ref r = Ref::steal(PyObject_RichCompare(score, bound, Py_GE));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace qv::memory
