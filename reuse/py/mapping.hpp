// Reading mappings the way the engine's callers may hand them in: plain
// dicts directly, anything else through the object protocol.
#pragma once
#include "py/names.hpp"
#include "py/ref.hpp"

namespace qv::py {

// mapping[key]; KeyError when a plain dict lacks it.
inline Ref item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v)
            return Ref::borrow(v);
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, key);
        return {};
    }
    return getitem(mapping, key);
}

// mapping.get(key, dflt); without dflt, mapping.get(key) (None when missing).
inline Ref get(PyObject* mapping, PyObject* key, PyObject* dflt = nullptr) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v)
            return Ref::borrow(v);
        return PyErr_Occurred() ? Ref() : Ref::borrow(dflt ? dflt : Py_None);
    }
    return dflt ? call_method(mapping, N.get, key, dflt) : call_method(mapping, N.get, key);
}

}  // namespace qv::py
