#include "memory.hpp"

#include "engine.hpp"
#include "similarity.hpp"

namespace qv::memory {

using py::N;
using py::Ref;

Ref sem_entry(PyObject* q_emb, PyObject* question, PyObject* answer, PyObject* doc_id) {
    Ref e = Ref::steal(PyDict_New());
    if (!e || PyDict_SetItem(e.get(), N.q_emb, q_emb) < 0 || PyDict_SetItem(e.get(), N.question, question) < 0 ||
        PyDict_SetItem(e.get(), N.answer, answer) < 0 || PyDict_SetItem(e.get(), N.doc_id, doc_id) < 0 ||
        PyDict_SetItem(e.get(), N.event, Py_None) < 0)
        return {};
    return e;
}

int sem_append(PyObject* self, PyObject* entry) {
    Ref sem = engine::store_member(self, N.sem);
    Ref r = sem ? py::call_method(sem.get(), N.append, entry) : Ref();
    return r ? 0 : -1;
}

int search(PyObject*, PyObject* sem, PyObject* q_emb, PyObject* doc_id, Match& out) {
    similarity::Best best;
    if (similarity::best_match(sem, q_emb, doc_id, best) < 0)
        return -1;
    out.entry = std::move(best.entry);
    out.score = std::move(best.score);
    return 0;
}

int at_least(PyObject* score, PyObject* bound) {
    Ref r = Ref::steal(PyObject_RichCompare(score, bound, Py_GE));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace qv::memory
