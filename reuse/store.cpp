/*
 * Defines _BoundedList, a list subclass whose append drops the oldest items to keep at most _cap,
 * with room for an instance dict, weak references and the semantic index pointer. It also defines
 * MemStore, an in-memory store holding docs, exact and corrections dicts plus a _BoundedList named
 * sem. default_store prefers durable_store.DurableStore and builds a MemStore when that import or
 * construction raises an ordinary exception. index_of hands the index slot to sem_index, and the
 * list releases the index whenever it is cleared or freed.
 */
#include "store.hpp"

#include "module.hpp"
#include "py/boundary.hpp"
#include "py/plain_object.hpp"
#include "sem_index.hpp"

#include <structmember.h>

namespace qv::store {
namespace {

using py::N;
using py::Ref;

// ---- _BoundedList ----------------------------------------------------------

struct BoundedList {
    // The list header comes first so every list function works on the object unchanged; the extra
    // fields follow it and are found through the offsets in bl_members.
    PyListObject list;
    PyObject* dict;
    PyObject* weakrefs;
    // Owned by the list: bl_clear and bl_dealloc release it.
    sem_index::Index* index;   // semantic search index, made by the first search
};

int bl_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<BoundedList*>(self)->dict);
    // The list's own traversal visits the items; heap types also visit their type.
    Py_VISIT(Py_TYPE(self));
    return PyList_Type.tp_traverse(self, visit, arg);
}

int bl_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<BoundedList*>(self)->dict);
    // The index is dropped in clear as well, so breaking a cycle leaves no index behind.
    sem_index::release(reinterpret_cast<BoundedList*>(self)->index);
    return PyList_Type.tp_clear(self);
}

void bl_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first so the collector never sees the object half torn down.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<BoundedList*>(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(reinterpret_cast<BoundedList*>(self)->dict);
    sem_index::release(reinterpret_cast<BoundedList*>(self)->index);
    PyList_Type.tp_dealloc(self);  // frees the items and the object through tp_free
    // Instances of a heap type hold a reference to it; tp was saved because self is freed by now.
    Py_DECREF(tp);
}

// _BoundedList(cap): an empty list whose _cap is cap.
int bl_init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"cap", nullptr};
    PyObject* cap = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_BoundedList", const_cast<char**>(kwlist), &cap))
        return -1;
    // Empties the list so that calling __init__ again on a live instance starts it over; the cap
    // itself is not checked until append.
    if (PyList_SetSlice(self, 0, PyList_GET_SIZE(self), nullptr) < 0)
        return -1;
    // _cap is stored as an attribute and read back by apply_cap on every append.
    return PyObject_SetAttr(self, N._cap, cap);
}

// Deletes the first len - cap elements when len > cap. Exact ints take the
// short road; anything else is compared and subtracted as the interpreter would.
int apply_cap(PyObject* self) {
    Ref cap = py::getattr(self, N._cap);
    if (!cap)
        return -1;
    const Py_ssize_t len = PyList_GET_SIZE(self);
    if (PyLong_CheckExact(cap.get())) {
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(cap.get(), &overflow);
        if (c == -1 && PyErr_Occurred())
            return -1;
        // Example: len 5 with cap 3 drops 2. A cap above the long long range never trims, and one
        // below it drops everything.
        if (overflow > 0 || (!overflow && len <= c))
            return 0;
        // min stops a negative cap from dropping more than exist: len 3, cap -2 gives len - c = 5,
        // limited to 3, emptying the list.
        const Py_ssize_t drop = overflow < 0 ? len : static_cast<Py_ssize_t>(std::min<long long>(len, len - c));
        return PyList_SetSlice(self, 0, drop, nullptr);
    }
    // Other caps follow del self[:len(self) - cap] when len(self) > cap, using the cap's own
    // comparison and subtraction.
    Ref n = py::new_int(len);
    if (!n)
        return -1;
    Ref gt = Ref::steal(PyObject_RichCompare(n.get(), cap.get(), Py_GT));
    if (!gt)
        return -1;
    const int over = PyObject_IsTrue(gt.get());
    if (over <= 0)
        return over;
    Ref stop = Ref::steal(PyNumber_Subtract(n.get(), cap.get()));
    if (!stop)
        return -1;
    Ref slice = Ref::steal(PySlice_New(nullptr, stop.get(), nullptr));
    if (!slice)
        return -1;
    return PyObject_DelItem(self, slice.get());
}

PyObject* bl_append(PyObject* self, PyObject* item) {
    // The item is already in the list if reading or applying the cap fails.
    if (PyList_Append(self, item) < 0 || apply_cap(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// append replaces list.append; _index_options is static so it can be called on the class.
PyMethodDef bl_methods[] = {
    {"append", py::method<bl_append>(), METH_O,
     "append($self, item, /)\n--\n\n"},
    {"_index_options", py::method<sem_index::options>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     sem_index::options_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Heap types built from a spec name their dict and weakref slots through these two members.
PyMemberDef bl_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(BoundedList, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BoundedList, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bl_slots[] = {
    {Py_tp_doc, const_cast<char*>("_BoundedList(cap)\n--\n\n")},
    {Py_tp_init, py::slot<bl_init>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(bl_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bl_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bl_clear)},
    {Py_tp_methods, bl_methods},
    {Py_tp_members, bl_members},
    {Py_tp_getset, py::plain_getset},
    {0, nullptr},
};

// BASETYPE lets Python subclass it; HAVE_GC is needed because items and the dict can form
// reference cycles.
PyType_Spec bl_spec = {
    "qorvane_reuse._BoundedList",
    sizeof(BoundedList),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    bl_slots,
};

// ---- MemStore ---------------------------------------------------------------

int ms_init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"sem_cap", nullptr};
    // Without sem_cap, the cap defaults to S.sem_max.
    PyObject* cap = S.sem_max;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O:MemStore", const_cast<char**>(kwlist), &cap))
        return -1;
    // Each step runs only if the previous one succeeded; the first failure leaves its error set
    // and corrections empty.
    Ref docs = Ref::steal(PyDict_New());
    Ref exact = docs ? Ref::steal(PyDict_New()) : Ref();
    // sem is built by calling _BoundedList(cap), so cap is stored through bl_init.
    Ref sem = exact ? py::call(reinterpret_cast<PyObject*>(S.bounded_list_type), cap) : Ref();
    Ref corrections = sem ? Ref::steal(PyDict_New()) : Ref();
    if (!corrections)
        return -1;
    if (PyObject_SetAttr(self, N.docs, docs.get()) < 0 || PyObject_SetAttr(self, N.exact, exact.get()) < 0 ||
        PyObject_SetAttr(self, N.sem, sem.get()) < 0 ||
        PyObject_SetAttr(self, N.corrections, corrections.get()) < 0)
        return -1;
    return 0;
}

// record_event(key, answer, source, route, path, is_new): the in-memory
// store keeps no event log.
PyObject* ms_record_event(PyObject*, PyObject* args, PyObject* kw) {
    // All six arguments are still required so a wrong call raises TypeError, as with a store that
    // records.
    static const char* kwlist[] = {"key", "answer", "source", "route", "path", "is_new", nullptr};
    PyObject *a, *b, *c, *d, *e, *f;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOO:record_event", const_cast<char**>(kwlist), &a, &b, &c,
                                     &d, &e, &f))
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef ms_methods[] = {
    {"record_event", py::method<ms_record_event>(),
     METH_VARARGS | METH_KEYWORDS,
     "record_event($self, /, key, answer, source, route, path, is_new)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ms_slots[] = {
    {Py_tp_doc, const_cast<char*>("MemStore(sem_cap=_SEM_MAX)\n--\n\n")},
    {Py_tp_init, py::slot<ms_init>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::plain_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(py::plain_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(py::plain_clear)},
    {Py_tp_methods, ms_methods},
    {Py_tp_members, py::plain_members},
    {Py_tp_getset, py::plain_getset},
    {0, nullptr},
};

PyType_Spec ms_spec = {
    "qorvane_reuse.MemStore",
    sizeof(py::PlainObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    ms_slots,
};

PyObject* default_store_py(PyObject*, PyObject*) { return default_store().release(); }

}  // namespace

// No type check: the caller must pass a _BoundedList or subclass. The returned reference lets
// sem_index create or release the index in place.
sem_index::Index*& index_of(PyObject* bounded_list) noexcept {
    return reinterpret_cast<BoundedList*>(bounded_list)->index;
}

PyTypeObject* make_bounded_list_type() {
    // list is the single base, so _BoundedList inherits every list method except append.
    Ref bases = py::tuple_of(reinterpret_cast<PyObject*>(&PyList_Type));
    return bases ? py::make_type(&bl_spec, bases.get()) : nullptr;
}

PyTypeObject* make_memstore_type() { return py::make_type(&ms_spec, nullptr); }

Ref default_store() {
    Ref name = py::new_str("DurableStore");
    Ref fromlist = name ? py::tuple_of(name.get()) : Ref();
    if (!fromlist)
        return {};
    // Level 0 makes this an absolute import, equivalent to from durable_store import DurableStore.
    Ref mod = Ref::steal(PyImport_ImportModuleLevel("durable_store", nullptr, nullptr, fromlist.get(), 0));
    Ref cls = mod ? py::getattr(mod.get(), name.get()) : Ref();
    Ref store = cls ? py::call(cls.get()) : Ref();
    if (store)
        return store;
    // Only the ordinary exception family falls back; an interrupt or an
    // exit request goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return {};
    // The fallback covers a failure at any step: import, lookup or construction.
    PyErr_Clear();
    return py::call(reinterpret_cast<PyObject*>(S.memstore_type));
}

PyMethodDef default_store_def = {"default_store", py::method<default_store_py>(), METH_NOARGS,
                                 "default_store()\n--\n\n"};

}  // namespace qv::store
