/*
 * Builds the Python class ReuseConfig as a heap type whose storage, garbage-collection hooks and
 * attribute access come from py's plain-object helpers. Its __init__ walks the thirteen field
 * names in index order, pairs each with the default of the same index, and sets each as an
 * instance attribute. new_default calls the class with no arguments, so every field takes its
 * default; flag reads one field as a truth value.
 */
#include "config.hpp"

#include "module.hpp"
#include "py/boundary.hpp"
#include "py/plain_object.hpp"

namespace qv::config {
namespace {

using py::N;
using py::Ref;

// The fields, in the order the constructor sets them, and their defaults.
Ref default_for(int i) {
    // Index 12 (accept_conf) has no case of its own and falls to the default, 80.
    switch (i) {
    case 0: return py::new_str("http://127.0.0.1:8080/completion");
    case 1: return py::new_str("http://127.0.0.1:8080/embedding");
    case 2: return py::new_int(24);
    case 3: case 4: case 5: case 6: return Ref::borrow(Py_True);
    case 7: return py::new_float(0.92);
    case 8: return py::new_float(0.02);
    case 9: return py::new_int(2);
    case 10: return py::new_float(0.04);
    case 11: return py::new_float(0.35);
    default: return py::new_int(80);
    }
}

// The static array is refilled on each call; its order must match default_for, because config_init
// pairs the two by index.
PyObject* const* field_names() {
    static PyObject* names[13];
    names[0] = N.completion_url;
    names[1] = N.embedding_url;
    names[2] = N.n_predict;
    names[3] = N.terse;
    names[4] = N.use_exact;
    names[5] = N.use_semantic;
    names[6] = N.use_routing;
    names[7] = N.semantic_threshold;
    names[8] = N.review_band;
    names[9] = N.route_top_k;
    names[10] = N.margin_hi;
    names[11] = N.sim_floor;
    names[12] = N.accept_conf;
    return names;
}

// ReuseConfig(**kw): keywords only; each field takes its keyword's value as
// given (None included) or its default; other keywords are ignored.
int config_init(PyObject* self, PyObject* args, PyObject* kw) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    // The message counts self, so one stray positional argument reports 2 given.
    if (npos) {
        PyErr_Format(PyExc_TypeError,
                     "ReuseConfig.__init__() takes 1 positional argument but %zd were given", npos + 1);
        return -1;
    }
    PyObject* const* names = field_names();
    for (int i = 0; i < 13; ++i) {
        // Null with no exception set means the keyword is absent and the default is used; null
        // with an exception ends init with -1.
        PyObject* given = kw ? PyDict_GetItemWithError(kw, names[i]) : nullptr;
        if (!given && PyErr_Occurred())
            return -1;
        Ref value = given ? Ref::borrow(given) : default_for(i);
        if (!value || PyObject_SetAttr(self, names[i], value.get()) < 0)
            return -1;
    }
    return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ReuseConfig(**kw)\n--\n\n")},
    {Py_tp_init, py::slot<config_init>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::plain_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(py::plain_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(py::plain_clear)},
    {Py_tp_members, py::plain_members},
    {Py_tp_getset, py::plain_getset},
    {0, nullptr},
};

PyType_Spec spec = {
    "qorvane_reuse.ReuseConfig",
    sizeof(py::PlainObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* make_type() { return py::make_type(&spec, nullptr); }

Ref new_default() { return py::call(reinterpret_cast<PyObject*>(S.config_type)); }

int flag(PyObject* cfg, PyObject* name) {
    Ref v = field(cfg, name);
    // -1 both when the attribute read fails and when PyObject_IsTrue fails.
    return v ? PyObject_IsTrue(v.get()) : -1;
}

}  // namespace qv::config
