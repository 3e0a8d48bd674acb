// ask(): exact reuse, semantic reuse (with the review band), then the
// model over a routed context; every answer corrected, reported to the
// store's hook and returned as a meaning event record.
#include "config.hpp"
#include "engine.hpp"
#include "memory.hpp"
#include "py/mapping.hpp"
#include "similarity.hpp"
#include "text.hpp"

namespace qv::pipeline {
namespace {

using py::N;
using py::Ref;

// What an answered question hands to the store's hook and to _event.
struct Outcome {
    PyObject* key;          // exact or semantic key
    PyObject* answer;
    PyObject* confidence;
    PyObject* source;       // the source when no correction applied
    int corrected;
    bool from_model;
};

class Ask {
public:
    Ask(PyObject* self, PyObject* question, PyObject* doc_id, PyObject* context)
        : self_(self), question_(question), doc_id_(doc_id), context_(context) {}

    Ref run();

private:
    int start();
    int exact_key(Ref& out);
    Ref finish(const Outcome& o);
    Ref exact_tier(bool& hit);
    Ref semantic_tier(bool& hit);
    Ref model_tier();
    int embed_question();
    int flag(PyObject* name) { return engine::flag(self_, name); }

    PyObject* self_;
    PyObject* question_;
    PyObject* doc_id_;
    PyObject* context_;
    int has_doc_ = 0;
    Ref ctx_hash_, key_, trace_, prov_, q_emb_;
};

int Ask::start() {
    if (engine::count(self_, N.requests) < 0)
        return -1;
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
        ctx_hash_ = t ? py::get(rec.get(), N.hash, N.empty) : Ref::borrow(N.empty);
    } else {
        const int t = PyObject_IsTrue(context_);
        if (t < 0)
            return -1;
        ctx_hash_ = text::sha(t ? context_ : N.empty);
    }
    if (!ctx_hash_)
        return -1;
    trace_ = Ref::steal(PyList_New(0));
    Ref who = trace_ ? py::tuple_of(has_doc_ ? doc_id_ : N.dash) : Ref();
    Ref note = who ? text::format(N.fmt_object, who.get()) : Ref();
    if (!note || events::trace_add(trace_.get(), N.ObjectCell, note.get()) < 0)
        return -1;
    prov_ = Ref::steal(PyDict_New());
    if (!prov_ || PyDict_SetItem(prov_.get(), N.input, N.ask) < 0)
        return -1;
    return 0;
}

// context hash + "|" + _sha(_norm(question)); formed once, used by both tiers.
int Ask::exact_key(Ref& out) {
    if (!key_) {
        Ref normed = text::norm(question_);
        Ref digest = normed ? text::sha(normed.get()) : Ref();
        Ref head = digest ? Ref::steal(PyNumber_Add(ctx_hash_.get(), N.pipe)) : Ref();
        key_ = head ? Ref::steal(PyNumber_Add(head.get(), digest.get())) : Ref();
        if (!key_)
            return -1;
    }
    out = key_.dup();
    return 0;
}

int Ask::embed_question() {
    if (q_emb_)
        return 0;
    q_emb_ = engine::call_embed(self_, question_);
    return q_emb_ ? 0 : -1;
}

// Reports the outcome to the store's hook and builds the record.
Ref Ask::finish(const Outcome& o) {
    PyObject* route = o.corrected ? N.REVIEW : (o.from_model ? N.ACCEPT : N.REUSE_VERIFIED);
    PyObject* source = o.corrected ? N.correction_memory : o.source;
    if (o.from_model) {
        Ref args = py::tuple_of(route);
        Ref note = args ? text::format(N.fmt_route, args.get()) : Ref();
        if (!note || events::trace_add(trace_.get(), N.RouterCell, note.get()) < 0)
            return {};
    }
    Ref path = Ref::steal(Py_BuildValue("[iii]", 1, o.from_model ? 2 : 3, 4));
    Ref hook = path ? engine::store_member(self_, N.record_event) : Ref();
    Ref kwnames = hook ? py::tuple_of(N.is_new) : Ref();
    if (!kwnames)
        return {};
    PyObject* stack[] = {o.key, o.answer, source, route, path.get(), o.from_model ? Py_True : Py_False};
    Ref ignored = py::call_kw(hook.get(), stack, 5, kwnames.get());
    if (!ignored)
        return {};
    PyObject* ev[8] = {question_, o.answer, o.confidence, route, source, prov_.get(), trace_.get(), doc_id_};
    return engine::call_event(self_, ev);
}

Ref Ask::exact_tier(bool& hit) {
    hit = false;
    const int use = flag(N.use_exact);
    if (use <= 0)
        return use < 0 ? Ref() : Ref::borrow(Py_None);
    Ref key;
    Ref exact = exact_key(key) < 0 ? Ref() : engine::store_member(self_, N.exact);
    if (!exact)
        return {};
    const int found = PySequence_Contains(exact.get(), key.get());
    if (found <= 0)
        return found < 0 ? Ref() : Ref::borrow(Py_None);
    hit = true;
    if (engine::count(self_, N.exact_reuse) < 0)
        return {};
    Ref stored = py::item(exact.get(), key.get());
    if (!stored || events::trace_add(trace_.get(), N.MemoryCell, N.note_exact) < 0 ||
        PyDict_SetItem(prov_.get(), N.memory, N.exact) < 0)
        return {};
    Ref answer;
    int corrected = 0;
    if (engine::call_apply_correction(self_, stored.get(), trace_.get(), answer, corrected) < 0)
        return {};
    Ref conf = py::new_int(99);
    if (!conf)
        return {};
    return finish({key.get(), answer.get(), conf.get(), N.meaning_memory_exact, corrected, false});
}

Ref Ask::semantic_tier(bool& hit) {
    hit = false;
    const int use = flag(N.use_semantic);
    if (use <= 0)
        return use < 0 ? Ref() : Ref::borrow(Py_None);
    Ref sem = engine::store_member(self_, N.sem);
    if (!sem)
        return {};
    const int nonempty = PyObject_IsTrue(sem.get());
    if (nonempty <= 0)
        return nonempty < 0 ? Ref() : Ref::borrow(Py_None);
    if (embed_question() < 0)
        return {};
    similarity::Best best;
    if (similarity::best_match(sem.get(), q_emb_.get(), has_doc_ ? doc_id_ : nullptr, best) < 0)
        return {};
    if (!best.entry)
        return Ref::borrow(Py_None);
    Ref cfg = engine::cfg(self_);
    Ref threshold = cfg ? config::field(cfg.get(), N.semantic_threshold) : Ref();
    if (!threshold)
        return {};
    const int reuse = memory::at_least(best.score.get(), threshold.get());
    if (reuse < 0)
        return {};
    Ref args = py::tuple_of(best.score.get());
    if (!args)
        return {};
    if (!reuse) {
        Ref band = config::field(cfg.get(), N.review_band);
        Ref low = band ? Ref::steal(PyNumber_Subtract(threshold.get(), band.get())) : Ref();
        const int review = low ? memory::at_least(best.score.get(), low.get()) : -1;
        if (review <= 0)
            return review < 0 ? Ref() : Ref::borrow(Py_None);
        if (engine::count(self_, N.reviews) < 0)
            return {};
        Ref note = text::format(N.fmt_review, args.get());
        if (!note || events::trace_add(trace_.get(), N.MemoryCell, note.get()) < 0)
            return {};
        return Ref::borrow(Py_None);
    }
    hit = true;
    if (engine::count(self_, N.semantic_reuse) < 0)
        return {};
    Ref note = text::format(N.fmt_sem_hit, args.get());
    if (!note || events::trace_add(trace_.get(), N.MemoryCell, note.get()) < 0 ||
        PyDict_SetItem(prov_.get(), N.memory, N.semantic) < 0)
        return {};
    Ref stored = py::item(best.entry.get(), N.answer);
    Ref answer;
    int corrected = 0;
    if (!stored || engine::call_apply_correction(self_, stored.get(), trace_.get(), answer, corrected) < 0)
        return {};
    // Semantic key: (doc_id or "") + "|sem|" + _sha(entry question).
    Ref asked = py::item(best.entry.get(), N.question);
    Ref digest = asked ? text::sha(asked.get()) : Ref();
    Ref head = digest ? Ref::steal(PyNumber_Add(has_doc_ ? doc_id_ : N.empty, N.sem_sep)) : Ref();
    Ref skey = head ? Ref::steal(PyNumber_Add(head.get(), digest.get())) : Ref();
    Ref hundred = skey ? py::new_int(100) : Ref();
    Ref scaled = hundred ? Ref::steal(PyNumber_Multiply(best.score.get(), hundred.get())) : Ref();
    Ref conf = scaled ? Ref::steal(PyNumber_Long(scaled.get())) : Ref();
    if (!conf)
        return {};
    return finish({skey.get(), answer.get(), conf.get(), N.meaning_memory_semantic, corrected, false});
}

Ref Ask::model_tier() {
    Ref label = Ref::borrow(N.provided);
    Ref context;
    const int routing = flag(N.use_routing);
    if (routing < 0)
        return {};
    if (routing && has_doc_) {
        if (embed_question() < 0 ||
            engine::call_route_context(self_, doc_id_, q_emb_.get(), trace_.get(), context, label) < 0)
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
    if (engine::count(self_, N.model_calls) < 0 || engine::count(self_, N.context_tokens, tokens.get()) < 0)
        return {};
    Ref args = py::tuple_of(label.get(), tokens.get());
    Ref note = args ? text::format(N.fmt_model, args.get()) : Ref();
    if (!note || events::trace_add(trace_.get(), N.ModelCell, note.get()) < 0 ||
        PyDict_SetItem(prov_.get(), N.model, N.llama8b) < 0)
        return {};
    Ref final_answer;
    int corrected = 0;
    if (engine::call_apply_correction(self_, answer.get(), trace_.get(), final_answer, corrected) < 0)
        return {};
    Ref key;
    if (exact_key(key) < 0)
        return {};
    int use = flag(N.use_exact);
    if (use < 0)
        return {};
    if (use) {
        Ref exact = engine::store_member(self_, N.exact);
        if (!exact || PyObject_SetItem(exact.get(), key.get(), final_answer.get()) < 0)
            return {};
    }
    use = flag(N.use_semantic);
    if (use < 0)
        return {};
    if (use) {
        if (embed_question() < 0)
            return {};
        Ref entry = memory::sem_entry(q_emb_.get(), question_, final_answer.get(), doc_id_);
        if (!entry || memory::sem_append(self_, entry.get()) < 0)
            return {};
    }
    Ref cfg = engine::cfg(self_);
    Ref conf = cfg ? config::field(cfg.get(), N.accept_conf) : Ref();
    if (!conf)
        return {};
    return finish({key.get(), final_answer.get(), conf.get(), N.model, corrected, true});
}

Ref Ask::run() {
    if (start() < 0)
        return {};
    bool hit = false;
    Ref r = exact_tier(hit);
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
    return Ask(self, question, doc_id, context).run().release();
}

}  // namespace qv::pipeline
