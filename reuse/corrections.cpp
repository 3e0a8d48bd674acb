/*
 * Replaces a claim by a stored correction, looked up in the store's corrections table by the
 * normalised claim. An exact key match comes first. Failing that, the first record in table order
 * whose scope equals N.all or N.similar and whose key occurs in the normalised claim is used.
 * correct_py writes such records, and apply counts and traces every replacement it makes.
 */
#include "corrections.hpp"

#include "engine.hpp"
#include "events.hpp"
#include "notes.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"
#include "py/unpack.hpp"
#include "text.hpp"

namespace qv::corrections {
namespace {

using py::N;
using py::Ref;

// 1 when a record's scope lets it reach claims that contain its key and the
// key occurs in the normalised claim, 0 when not, -1 on error.
int reaches(PyObject* key, PyObject* record, PyObject* normed) {
    Ref scope = py::item(record, N.scope);
    if (!scope)
        return -1;
    // Each comparison returns -1 on error. The second one runs only when the first says not equal,
    // and wide <= 0 passes either 0 or the error straight to the caller.
    int wide = PyObject_RichCompareBool(scope.get(), N.all, Py_EQ);
    if (wide == 0)
        wide = PyObject_RichCompareBool(scope.get(), N.similar, Py_EQ);
    if (wide <= 0)
        return wide;
    // For string arguments this is a substring test; its -1/0/1 result already matches this
    // function's contract.
    return PySequence_Contains(normed, key);
}

// The first record, in table order, that reaches the claim; empty Ref with
// no error when none does.
Ref first_containing(PyObject* table, PyObject* normed) {
    // Exact dicts are walked with PyDict_Next, so insertion order decides which record wins when
    // several keys match.
    if (PyDict_CheckExact(table)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(table, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), rec = Ref::borrow(v);
            const int hit = reaches(key.get(), rec.get(), normed);
            if (hit < 0)
                return {};
            if (hit)
                return rec;
        }
        return {};
    }
    // Other mappings are walked through items(), and each pair must unpack into exactly two
    // values.
    Ref items = py::call_method(table, N.items);
    Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!it)
        return {};
    // A null from PyIter_Next ends the loop both on exhaustion and on error; the caller tells them
    // apart with PyErr_Occurred.
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, rec;
        if (py::unpack2(pair.get(), key, rec) < 0)
            return {};
        const int hit = reaches(key.get(), rec.get(), normed);
        if (hit < 0)
            return {};
        if (hit)
            return rec;
    }
    return {};
}

}  // namespace

// When the lookup result tests false, the search falls back to the scoped substring scan. A record
// found either way is counted under corrections_applied, then traced with (claim, to), and only
// then replaces the claim.
int apply(PyObject* self, PyObject* claim, PyObject* trace, Ref& out, int& corrected) {
    Ref table = engine::store_member(self, N.corrections);
    Ref normed = table ? text::norm(claim) : Ref();
    Ref rec = normed ? py::get(table.get(), normed.get()) : Ref();
    if (!rec)
        return -1;
    const int exact = PyObject_IsTrue(rec.get());
    if (exact < 0)
        return -1;
    if (!exact) {
        rec = first_containing(table.get(), normed.get());
        // Finding no record is not an error: the claim comes back unchanged, and nothing is
        // counted or traced.
        if (!rec) {
            if (PyErr_Occurred())
                return -1;
            out = Ref::borrow(claim);
            corrected = 0;
            return 0;
        }
    }
    if (engine::count(self, N.corrections_applied) < 0)
        return -1;
    Ref to = py::item(rec.get(), N.to);
    Ref args = to ? py::tuple_of(claim, to.get()) : Ref();
    if (!args || events::trace_note(trace, N.CorrectionMemoryCell, notes::F.correction, args.get()) < 0)
        return -1;
    out = std::move(to);
    corrected = 1;
    return 0;
}

PyObject* apply_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"claim", "trace", nullptr};
    PyObject *claim, *trace;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_apply_correction", const_cast<char**>(kwlist), &claim, &trace))
        return nullptr;
    Ref out;
    int corrected = 0;
    if (apply(self, claim, trace, out, corrected) < 0)
        return nullptr;
    // The Python-facing result is the pair (claim or its correction, True/False).
    return py::tuple_of(out.get(), corrected ? Py_True : Py_False).release();
}

PyObject* correct_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"original_claim", "corrected_claim", "scope", nullptr};
    // The scope defaults to N.similar, which makes the new record eligible for the substring scan
    // in apply.
    PyObject *original, *corrected, *scope = N.similar;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:correct", const_cast<char**>(kwlist), &original, &corrected,
                                     &scope))
        return nullptr;
    Ref key = text::norm(original);
    Ref rec = key ? Ref::steal(PyDict_New()) : Ref();
    // The record is a new dict with `to` and `scope`. It is stored under the normalised original
    // claim, replacing any earlier record for that key.
    if (!rec || PyDict_SetItem(rec.get(), N.to, corrected) < 0 || PyDict_SetItem(rec.get(), N.scope, scope) < 0)
        return nullptr;
    Ref table = engine::store_member(self, N.corrections);
    if (!table || PyObject_SetItem(table.get(), key.get(), rec.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace qv::corrections
