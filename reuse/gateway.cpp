/*
 * Exposes gateway_recall and gateway_learn over the shared memories. The Query carries no context
 * hash, so the prompt alone makes the key. Recall tries exact memory, then semantic memory across
 * every document, and passes what it finds through the engine's correction step; learn stores the
 * answer with None as its document.
 */
#include "gateway.hpp"

#include "engine.hpp"
#include "memory.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"

namespace qv::gateway {
namespace {

using py::N;
using py::Ref;

// The stored answer after corrections; the trace of the check is dropped.
PyObject* corrected(PyObject* self, PyObject* stored) {
    // call_apply_correction needs a trace to write into; this throwaway list takes it and is then
    // dropped.
    Ref scratch = Ref::steal(PyList_New(0));
    Ref answer;
    int was_corrected = 0;
    if (!scratch || engine::call_apply_correction(self, stored, scratch.get(), answer, was_corrected) < 0)
        return nullptr;
    return answer.release();
}

PyObject* recall(PyObject* self, PyObject* prompt) {
    memory::Query q(self, prompt, nullptr);
    Ref stored;
    // -1 is an error, 1 is a stored answer, and 0 falls through to semantic memory.
    const int exact = memory::recall_exact(q, stored);
    if (exact < 0)
        return nullptr;
    if (exact)
        return corrected(self, stored.get());
    memory::SemanticMatch match;
    // A null doc_id lets entries of every document compete.
    if (memory::recall_semantic(q, nullptr, match) < 0)
        return nullptr;
    if (match.kind != memory::SemanticMatch::Kind::hit)
        Py_RETURN_NONE;  // no review band here: a near match is a miss
    // The entry is the dict that remember builds, so its answer field holds the stored answer.
    stored = py::item(match.entry.get(), N.answer);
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
    memory::Query q(self, prompt, nullptr);
    if (memory::remember(q, answer, Py_None) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace qv::gateway
