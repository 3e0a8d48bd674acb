// The prompt-only gateway: recall and learn over the same exact and
// semantic memories as ask(), without documents, events or traces.
#include "config.hpp"
#include "engine.hpp"
#include "memory.hpp"
#include "py/mapping.hpp"
#include "similarity.hpp"
#include "text.hpp"

namespace qv::gateway {
namespace {

using py::N;
using py::Ref;

// "|gw|" + _sha(_norm(prompt))
Ref gateway_key(PyObject* prompt) {
    Ref normed = text::norm(prompt);
    Ref digest = normed ? text::sha(normed.get()) : Ref();
    return digest ? text::concat(N.gw_prefix, digest.get()) : Ref();
}

// The stored answer after corrections; the trace of the check is dropped.
PyObject* corrected(PyObject* self, PyObject* stored) {
    Ref scratch = Ref::steal(PyList_New(0));
    Ref answer;
    int was_corrected = 0;
    if (!scratch || engine::call_apply_correction(self, stored, scratch.get(), answer, was_corrected) < 0)
        return nullptr;
    return answer.release();
}

PyObject* recall(PyObject* self, PyObject* prompt) {
    const int use_exact = engine::flag(self, N.use_exact);
    if (use_exact < 0)
        return nullptr;
    if (use_exact) {
        Ref key = gateway_key(prompt);
        Ref exact = key ? engine::store_member(self, N.exact) : Ref();
        if (!exact)
            return nullptr;
        const int found = PySequence_Contains(exact.get(), key.get());
        if (found < 0)
            return nullptr;
        if (found) {
            if (engine::count(self, N.exact_reuse) < 0)
                return nullptr;
            Ref stored = py::item(exact.get(), key.get());
            return stored ? corrected(self, stored.get()) : nullptr;
        }
    }
    const int use_semantic = engine::flag(self, N.use_semantic);
    if (use_semantic <= 0)
        return use_semantic < 0 ? nullptr : Py_NewRef(Py_None);
    Ref sem = engine::store_member(self, N.sem);
    if (!sem)
        return nullptr;
    const int nonempty = PyObject_IsTrue(sem.get());
    if (nonempty <= 0)
        return nonempty < 0 ? nullptr : Py_NewRef(Py_None);
    Ref q_emb = engine::call_embed(self, prompt);
    if (!q_emb)
        return nullptr;
    similarity::Best best;
    if (similarity::best_match(sem.get(), q_emb.get(), nullptr, best) < 0)
        return nullptr;
    if (!best.entry)
        Py_RETURN_NONE;
    Ref cfg = engine::cfg(self);
    Ref threshold = cfg ? config::field(cfg.get(), N.semantic_threshold) : Ref();
    const int hit = threshold ? memory::at_least(best.score.get(), threshold.get()) : -1;
    if (hit <= 0)
        return hit < 0 ? nullptr : Py_NewRef(Py_None);
    if (engine::count(self, N.semantic_reuse) < 0)
        return nullptr;
    Ref stored = py::item(best.entry.get(), N.answer);
    return stored ? corrected(self, stored.get()) : nullptr;
}

}  // namespace

PyObject* recall_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"prompt", nullptr};
    PyObject* prompt;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:gateway_recall", const_cast<char**>(kwlist), &prompt))
        return nullptr;
    return recall(self, prompt);
}

PyObject* learn_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"prompt", "answer", nullptr};
    PyObject *prompt, *answer;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:gateway_learn", const_cast<char**>(kwlist), &prompt, &answer))
        return nullptr;
    int use = engine::flag(self, N.use_exact);
    if (use < 0)
        return nullptr;
    if (use) {
        Ref key = gateway_key(prompt);
        Ref exact = key ? engine::store_member(self, N.exact) : Ref();
        if (!exact || PyObject_SetItem(exact.get(), key.get(), answer) < 0)
            return nullptr;
    }
    use = engine::flag(self, N.use_semantic);
    if (use < 0)
        return nullptr;
    if (use) {
        Ref q_emb = engine::call_embed(self, prompt);
        Ref entry = q_emb ? memory::sem_entry(q_emb.get(), prompt, answer, Py_None) : Ref();
        if (!entry || memory::sem_append(self, entry.get()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace qv::gateway
