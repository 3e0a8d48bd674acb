/*
 * Unpacks any iterable into exactly two owned references, taking a shortcut for exact 2-tuples.
 */
#include "py/unpack.hpp"

namespace qv::py {

int unpack2(PyObject* obj, Ref& a, Ref& b) {
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        a = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        b = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it)
        return -1;
    Ref items[3];
    // A third item is requested only to detect surplus. [x, y] stops at i == 2 and succeeds, [x]
    // fails with "got 1", and [x, y, z] raises "too many".
    for (int i = 0; i < 3; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (PyErr_Occurred())
                return -1;
            if (i < 2) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
                return -1;
            }
            a = std::move(items[0]);
            b = std::move(items[1]);
            return 0;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
}

}  // namespace qv::py
