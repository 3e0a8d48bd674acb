#include "memory.hpp"

#include "engine.hpp"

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

int at_least(PyObject* score, PyObject* bound) {
    Ref r = Ref::steal(PyObject_RichCompare(score, bound, Py_GE));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace qv::memory
