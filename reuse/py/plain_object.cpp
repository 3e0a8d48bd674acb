/*
 * Gives C heap types the behaviour of a plain Python class: a collectable instance dict, weak
 * references, and tables exposing both. make_type builds such a type from its spec and replaces
 * its __doc__ with None.
 */
#include "py/plain_object.hpp"

#include <structmember.h>

namespace qv::py {

int plain_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // An instance of a heap type holds a reference to its type, so the collector must be shown
    // that edge as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PlainObject*>(self)->dict);
    return 0;
}

int plain_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<PlainObject*>(self)->dict);
    return 0;
}

void plain_dealloc(PyObject* self) noexcept {
    // The type is fetched first because it must outlive tp_free; the instance's reference to it is
    // dropped last.
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking before teardown keeps the collector from visiting a half-cleared object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<PlainObject*>(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    plain_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef plain_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(PlainObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PlainObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef plain_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type(PyType_Spec* spec, PyObject* bases) {
    PyObject* tp = PyType_FromSpecWithBases(spec, bases);
    if (!tp)
        return nullptr;
    // The type's doc slot carries only the text signature: no docstring.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(tp)->tp_dict;
    if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
        Py_DECREF(tp);
        return nullptr;
    }
    // Changing tp_dict directly needs this call so that cached attribute lookups see the new
    // __doc__.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(tp));
    return reinterpret_cast<PyTypeObject*>(tp);
}

}  // namespace qv::py
