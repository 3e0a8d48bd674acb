// Unpacking an iterable into a fixed number of names, as `a, b = obj` does.
#pragma once
#include "py/ref.hpp"

namespace qv::py {

// a, b = obj: exact 2-tuples directly, anything else through its iterator,
// with the interpreter's own ValueError for the wrong number of values.
int unpack2(PyObject* obj, Ref& a, Ref& b);

}  // namespace qv::py
