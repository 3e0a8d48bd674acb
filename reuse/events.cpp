/*
 * Builds trace entries and meaning events. trace_add appends a two-key dict to a trace, and
 * trace_note formats its note first. event passes an answer's outcome to the contract module's
 * meaning_event when the module global qv is true, then sets trace, question and doc_id on the
 * returned event. When qv is false it returns a plain dict of all eight fields instead. event_py
 * is the keyword-argument entry point for the same call.
 */
#include "events.hpp"

#include "module.hpp"
#include "py/names.hpp"
#include "text.hpp"

namespace qv::events {
namespace {

using py::N;
using py::Ref;

// "q_" and the first ten hex digits of the question's SHA-256.
Ref trace_id(PyObject* question) {
    // The digest is a str, so the slice takes its first ten characters; any failure leaves an
    // empty Ref with the error set.
    Ref digest = text::sha(question);
    Ref head = digest ? Ref::steal(PyUnicode_Substring(digest.get(), 0, 10)) : Ref();
    return head ? Ref::steal(PyUnicode_FromFormat("q_%U", head.get())) : Ref();
}

}  // namespace

int trace_add(PyObject* trace, PyObject* cell, PyObject* note) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), N.cell, cell) < 0 || PyDict_SetItem(entry.get(), N.note, note) < 0)
        return -1;
    // An exact list gets the fast append; any other trace object goes through its own append
    // method, so a subclass override still runs.
    if (PyList_CheckExact(trace))
        return PyList_Append(trace, entry.get());
    Ref r = py::call_method(trace, N.append, entry.get());
    return r ? 0 : -1;
}

int trace_note(PyObject* trace, PyObject* cell, PyObject* fmt, PyObject* args) {
    Ref text = text::format(fmt, args);
    return text ? trace_add(trace, cell, text.get()) : -1;
}

Ref event(PyObject*, PyObject* const a[8]) {
    // a: question, claim, confidence, route, source, provenance, trace, doc_id
    PyObject* contract = module_global(N.qv);
    // A null from module_global with no error set means the name is absent, and a NameError is
    // raised as Python would raise it.
    if (!contract) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'qv' is not defined");
        return {};
    }
    // Takes its own reference so contract stays valid through the calls below, which can run
    // Python code.
    Ref hold = Ref::borrow(contract);
    const int present = PyObject_IsTrue(contract);
    if (present < 0)
        return {};
    if (!present) {
        PyObject* keys[8] = {N.question, N.claim, N.confidence, N.route, N.source, N.provenance, N.trace, N.doc_id};
        Ref rec = Ref::steal(PyDict_New());
        if (!rec)
            return {};
        for (int i = 0; i < 8; ++i)
            if (PyDict_SetItem(rec.get(), keys[i], a[i]) < 0)
                return {};
        return rec;
    }
    Ref tid = trace_id(a[0]);
    Ref fn = tid ? py::getattr(contract, N.meaning_event) : Ref();
    Ref kwnames = fn ? py::tuple_of(N.provenance) : Ref();
    if (!kwnames)
        return {};
    // Six slots, five of them positional: the trace id stands where the question would be, and
    // a[5] goes as provenance= through the one-name kwnames tuple.
    PyObject* stack[] = {tid.get(), a[1], a[2], a[3], a[4], a[5]};
    Ref ev = py::call_kw(fn.get(), stack, 5, kwnames.get());
    if (!ev)
        return {};
    // meaning_event never receives question, trace or doc_id; they are set on the event
    // afterwards, so the event must support item assignment.
    if (PyObject_SetItem(ev.get(), N.trace, a[6]) < 0 || PyObject_SetItem(ev.get(), N.question, a[0]) < 0 ||
        PyObject_SetItem(ev.get(), N.doc_id, a[7]) < 0)
        return {};
    return ev;
}

PyObject* event_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"question", "claim", "confidence", "route", "source",
                                   "provenance", "trace", "doc_id", nullptr};
    PyObject* a[8];
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOO:_event", const_cast<char**>(kwlist), &a[0], &a[1], &a[2],
                                     &a[3], &a[4], &a[5], &a[6], &a[7]))
        return nullptr;
    return event(self, a).release();
}

}  // namespace qv::events
