/*
 * Answers one question by trying three tiers in order: exact recall, semantic recall, then the
 * model. Ask holds the per-call state, and start() must run first because it sets has_doc_, the
 * context hash, the query, the trace list and the provenance dict that every tier reads. A tier
 * returns None with hit false to pass control on, a null Ref on error, or the finished record.
 * Each answering tier applies corrections and hands an Outcome to finish(), which calls the
 * store's record_event hook and then builds the event record.
 */
#include "pipeline.hpp"

#include "config.hpp"
#include "engine.hpp"
#include "events.hpp"
#include "keys.hpp"
#include "memory.hpp"
#include "notes.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"
#include "text.hpp"

#include <optional>

namespace qv::pipeline {
namespace {

using py::N;
using py::Ref;

// What an answered question hands to the store's hook and to _event.
struct Outcome {
    // The key the hook records under: the query's exact key, or a semantic key built from the
    // stored question.
    PyObject* key;  // exact or semantic key
    PyObject* answer;
    PyObject* confidence;
    PyObject* source;  // the source when no correction applied
    // Set by call_apply_correction; when nonzero, finish reports route REVIEW and source
    // correction_memory instead of the source field.
    int corrected;
    // True only in the model tier. It selects route ACCEPT, the route note, path [1, 2, 4] and
    // is_new=True for the hook.
    bool from_model;
};

class Ask {
public:
    Ask(PyObject* self, PyObject* question, PyObject* doc_id, PyObject* context)
        : self_(self), question_(question), doc_id_(doc_id), context_(context) {}

    Ref run();

private:
    int start();
    Ref finish(const Outcome& o);
    Ref exact_tier(bool& hit);
    Ref semantic_tier(bool& hit);
    Ref model_tier();
    // Wraps the single format argument in a tuple for the %-formatting that trace_note does.
    int note(PyObject* cell, PyObject* fmt, PyObject* arg) {
        Ref args = py::tuple_of(arg);
        return args ? events::trace_note(trace_.get(), cell, fmt, args.get()) : -1;
    }

    PyObject* self_;
    PyObject* question_;
    PyObject* doc_id_;
    PyObject* context_;
    int has_doc_ = 0;
    Ref ctx_hash_, trace_, prov_;
    std::optional<memory::Query> query_;  // made once the context hash is known
};

// Counts the request, forms the context hash, starts the trace and the
// provenance record.
int Ask::start() {
    if (engine::count(self_, N.requests) < 0)
        return -1;
    // The truthiness of doc_id picks the hash source: the stored document record, or a hash of the
    // inline context.
    has_doc_ = PyObject_IsTrue(doc_id_);
    if (has_doc_ < 0)
        return -1;
    if (has_doc_) {
        Ref docs = engine::store_member(self_, N.docs);
        Ref rec = docs ? py::get(docs.get(), doc_id_) : Ref();
        if (!rec)
            return -1;
        const int t = PyObject_IsTrue(rec.get());
        if (t < 0)
            return -1;
        // A missing document (get yields None) and an empty record both fall back to N.empty as
        // the hash rather than failing.
        ctx_hash_ = t ? py::get(rec.get(), N.hash, N.empty) : Ref::borrow(N.empty);
    } else {
        const int t = PyObject_IsTrue(context_);
        if (t < 0)
            return -1;
        ctx_hash_ = text::sha(t ? context_ : N.empty);
    }
    if (!ctx_hash_)
        return -1;
    // query_ is built only here, once the hash exists; every tier dereferences it, so start() must
    // succeed first.
    query_.emplace(self_, question_, ctx_hash_.get());
    trace_ = Ref::steal(PyList_New(0));
    if (!trace_ || note(N.ObjectCell, notes::F.object, has_doc_ ? doc_id_ : N.dash) < 0)
        return -1;
    prov_ = Ref::steal(PyDict_New());
    if (!prov_ || PyDict_SetItem(prov_.get(), N.input, N.ask) < 0)
        return -1;
    return 0;
}

// Reports the outcome to the store's hook and builds the record.
Ref Ask::finish(const Outcome& o) {
    // Correction overrides both other cases, so a corrected reuse and a corrected model answer
    // alike go to REVIEW.
    PyObject* route = o.corrected ? N.REVIEW : (o.from_model ? N.ACCEPT : N.REUSE_VERIFIED);
    PyObject* source = o.corrected ? N.correction_memory : o.source;
    if (o.from_model && note(N.RouterCell, notes::F.route, route) < 0)
        return {};
    // The middle step marks which tier answered: [1, 2, 4] after a model call, [1, 3, 4] for
    // reuse.
    Ref path = Ref::steal(Py_BuildValue("[iii]", 1, o.from_model ? 2 : 3, 4));
    Ref hook = path ? engine::store_member(self_, N.record_event) : Ref();
    Ref kwnames = hook ? py::tuple_of(N.is_new) : Ref();
    if (!kwnames)
        return {};
    // Five positional arguments, then is_new as a keyword whose value is from_model; the hook's
    // return value is discarded.
    PyObject* stack[] = {o.key, o.answer, source, route, path.get(), o.from_model ? Py_True : Py_False};
    Ref ignored = py::call_kw(hook.get(), stack, 5, kwnames.get());
    if (!ignored)
        return {};
    PyObject* ev[8] = {question_, o.answer, o.confidence, route, source, prov_.get(), trace_.get(), doc_id_};
    return engine::call_event(self_, ev);
}

Ref Ask::exact_tier(bool& hit) {
    Ref stored;
    const int found = memory::recall_exact(*query_, stored);
    // recall_exact gives a positive value for a hit, 0 for a miss and a negative value for an
    // error; a miss returns None so run() moves on.
    hit = found > 0;
    if (found <= 0)
        return found < 0 ? Ref() : Ref::borrow(Py_None);
    PyObject* key;
    if (query_->key(key) < 0 || events::trace_add(trace_.get(), N.MemoryCell, notes::F.exact) < 0 ||
        PyDict_SetItem(prov_.get(), N.memory, N.exact) < 0)
        return {};
    Ref answer;
    int corrected = 0;
    if (engine::call_apply_correction(self_, stored.get(), trace_.get(), answer, corrected) < 0)
        return {};
    Ref conf = py::new_int(99);
    if (!conf)
        return {};
    return finish({key, answer.get(), conf.get(), N.meaning_memory_exact, corrected, false});
}

Ref Ask::semantic_tier(bool& hit) {
    using Kind = memory::SemanticMatch::Kind;
    memory::SemanticMatch match;
    if (memory::recall_semantic(*query_, has_doc_ ? doc_id_ : nullptr, match) < 0)
        return {};
    hit = match.kind == Kind::hit;
    if (match.kind == Kind::none)
        return Ref::borrow(Py_None);
    // A below-threshold match never answers; at most it is counted as a review before the model
    // runs.
    if (match.kind == Kind::below) {
        // The review band: a near match is counted and sent to the model.
        Ref band = config::field(match.cfg.get(), N.review_band);
        // With threshold 0.90 and band 0.05 the floor is 0.85, so a score of 0.87 counts a review
        // and notes it, while 0.80 passes silently.
        Ref low = band ? Ref::steal(PyNumber_Subtract(match.threshold.get(), band.get())) : Ref();
        const int review = low ? memory::at_least(match.score.get(), low.get()) : -1;
        if (review <= 0)
            return review < 0 ? Ref() : Ref::borrow(Py_None);
        if (engine::count(self_, N.reviews) < 0 || note(N.MemoryCell, notes::F.review, match.score.get()) < 0)
            return {};
        // Both review outcomes return None with hit false, so the model tier still runs.
        return Ref::borrow(Py_None);
    }
    if (note(N.MemoryCell, notes::F.semantic_hit, match.score.get()) < 0 ||
        PyDict_SetItem(prov_.get(), N.memory, N.semantic) < 0)
        return {};
    Ref stored = py::item(match.entry.get(), N.answer);
    Ref answer;
    int corrected = 0;
    if (!stored || engine::call_apply_correction(self_, stored.get(), trace_.get(), answer, corrected) < 0)
        return {};
    Ref asked = py::item(match.entry.get(), N.question);
    // The key is built from the stored entry's question, not the one just asked, so the hook
    // receives the matched entry's key.
    Ref skey = asked ? keys::semantic(has_doc_ ? doc_id_ : nullptr, asked.get()) : Ref();
    Ref hundred = skey ? py::new_int(100) : Ref();
    Ref scaled = hundred ? Ref::steal(PyNumber_Multiply(match.score.get(), hundred.get())) : Ref();
    // Confidence is the score scaled to a percentage and truncated: 0.934 becomes 93.
    Ref conf = scaled ? Ref::steal(PyNumber_Long(scaled.get())) : Ref();
    if (!conf)
        return {};
    return finish({skey.get(), answer.get(), conf.get(), N.meaning_memory_semantic, corrected, false});
}

Ref Ask::model_tier() {
    Ref label = Ref::borrow(N.provided);
    Ref context;
    const int routing = engine::flag(self_, N.use_routing);
    if (routing < 0)
        return {};
    // Routing needs both the flag and a doc id; otherwise the model sees the inline context, or
    // N.empty when that is falsy.
    if (routing && has_doc_) {
        PyObject* q_emb;
        // The route call replaces both the context and the label, which starts as N.provided and
        // feeds the model note.
        if (query_->embedding(q_emb) < 0 ||
            engine::call_route_context(self_, doc_id_, q_emb, trace_.get(), context, label) < 0)
            return {};
    } else {
        const int t = PyObject_IsTrue(context_);
        if (t < 0)
            return {};
        context = Ref::borrow(t ? context_ : N.empty);
    }
    Ref answer, tokens;
    if (engine::call_model(self_, context.get(), question_, answer, tokens) < 0)
        return {};
    // context_tokens is advanced by the prompt-token count that the model call returned.
    if (engine::count(self_, N.model_calls) < 0 || engine::count(self_, N.context_tokens, tokens.get()) < 0)
        return {};
    Ref args = py::tuple_of(label.get(), tokens.get());
    if (!args || events::trace_note(trace_.get(), N.ModelCell, notes::F.model, args.get()) < 0 ||
        PyDict_SetItem(prov_.get(), N.model, N.llama8b) < 0)
        return {};
    Ref final_answer;
    int corrected = 0;
    if (engine::call_apply_correction(self_, answer.get(), trace_.get(), final_answer, corrected) < 0)
        return {};
    PyObject* key;
    // The corrected answer, not the raw model reply, is what remember stores under the query.
    if (query_->key(key) < 0 || memory::remember(*query_, final_answer.get(), doc_id_) < 0)
        return {};
    Ref cfg = engine::cfg(self_);
    // Model answers take their confidence from the config's accept_conf field.
    Ref conf = cfg ? config::field(cfg.get(), N.accept_conf) : Ref();
    if (!conf)
        return {};
    return finish({key, final_answer.get(), conf.get(), N.model, corrected, true});
}

Ref Ask::run() {
    if (start() < 0)
        return {};
    bool hit = false;
    Ref r = exact_tier(hit);
    // A null Ref means an error and a hit means a finished record; either one ends the pipeline.
    if (!r || hit)
        return r;
    r = semantic_tier(hit);
    if (!r || hit)
        return r;
    return model_tier();
}

}  // namespace

PyObject* ask_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"question", "doc_id", "context", nullptr};
    PyObject* question;
    PyObject* doc_id = Py_None;
    PyObject* context = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:ask", const_cast<char**>(kwlist), &question, &doc_id, &context))
        return nullptr;
    // question is required; doc_id and context default to None, which start() treats as falsy.
    return Ask(self, question, doc_id, context).run().release();
}

}  // namespace qv::pipeline
