// The layout shared by the classes that behave like plain Python classes:
// an instance __dict__ and weak-reference support, collected by the GC.
#pragma once
#include "py/ref.hpp"

#include <cstddef>

namespace qv::py {

struct PlainObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
};

int plain_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
int plain_clear(PyObject* self) noexcept;
void plain_dealloc(PyObject* self) noexcept;

extern PyMemberDef plain_members[];   // __dictoffset__, __weaklistoffset__
extern PyGetSetDef plain_getset[];    // __dict__

// Returns the instance dict (borrowed), or nullptr when the object has none.
inline PyObject* instance_dict(PyObject* self) { return reinterpret_cast<PlainObject*>(self)->dict; }

// A heap type from its PyType_Spec (bases may be null for object); the dotted
// type name "qorvane_reuse.X" gives the class its __module__; the doc slot
// holds only the text signature, and __doc__ is None.
PyTypeObject* make_type(PyType_Spec* spec, PyObject* bases);

}  // namespace qv::py
