// Module body of qorvane_reuse: loads the standard modules, fixes the
// capacity of semantic memory, binds the contract module, then defines the
// configuration, the helpers, the store and the engine, in that order (and
// two names of the interpreter's own dunder form: __trace_notes__, and
// __alloc_fault__ for the tests when QV_ALLOC_FAULT_HOOK asks for it).
#include "config.hpp"
#include "engine.hpp"
#include "module.hpp"
#include "notes.hpp"
#include "py/alloc_fault.hpp"
#include "py/boundary.hpp"
#include "similarity.hpp"
#include "store.hpp"
#include "text.hpp"

namespace qv {

ModuleState S;

PyObject* module_global(PyObject* name) {
    return S.module ? PyDict_GetItemWithError(PyModule_GetDict(S.module), name) : nullptr;
}

namespace {

using py::Ref;

// Binds name -> value in the module (a new reference is taken).
int bind(PyObject* m, const char* name, PyObject* value) {
    return value ? PyModule_AddObjectRef(m, name, value) : -1;
}

// True when the pending error is of the ordinary Exception family; an
// interrupt or exit request is left set and reported as false.
bool clear_if_ordinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

// _SEM_MAX: durable_store.SEM_MAX unchanged, else int(QV_SEM_MAX or "10000").
Ref semantic_capacity(PyObject* os_mod) {
    Ref mod = Ref::steal(PyImport_ImportModule("durable_store"));
    Ref value = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), "SEM_MAX")) : Ref();
    if (value)
        return value;
    if (!clear_if_ordinary())
        return {};
    Ref environ_ = Ref::steal(PyObject_GetAttrString(os_mod, "environ"));
    Ref key = py::new_str("QV_SEM_MAX");
    Ref fallback = py::new_str("10000");
    if (!environ_ || !key || !fallback)
        return {};
    Ref text = py::call_method(environ_.get(), py::N.get, key.get(), fallback.get());
    return text ? Ref::steal(PyNumber_Long(text.get())) : Ref();
}

// qv_contract, or None when its import raises an ordinary exception.
Ref contract_module() {
    Ref mod = Ref::steal(PyImport_ImportModule("qv_contract"));
    if (mod)
        return mod;
    if (!clear_if_ordinary())
        return {};
    return Ref::borrow(Py_None);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qorvane_reuse",
    nullptr,   // no docstrings: the help is in qorvane_reuse.pyi
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* build_function(PyMethodDef* def, PyObject* m) {
    Ref name = Ref::steal(PyModule_GetNameObject(m));
    return name ? PyCFunction_NewEx(def, nullptr, name.get()) : nullptr;
}

Ref as_ref(PyTypeObject* tp) { return Ref::steal(reinterpret_cast<PyObject*>(tp)); }
PyTypeObject* as_type(Ref& r) { return reinterpret_cast<PyTypeObject*>(r.release()); }

// The module body. What the module state keeps is held here until every
// step has succeeded; a failed import (which may be tried again) keeps nothing.
int exec_body(PyObject* m) {
    if (py::init_names() < 0 || notes::init() < 0)
        return -1;

    // 1. Standard modules.
    Ref os_mod = Ref::steal(PyImport_ImportModule("os"));
    Ref json_mod = os_mod ? Ref::steal(PyImport_ImportModule("json")) : Ref();
    Ref math_mod = json_mod ? Ref::steal(PyImport_ImportModule("math")) : Ref();
    Ref hashlib_mod = math_mod ? Ref::steal(PyImport_ImportModule("hashlib")) : Ref();
    Ref request_mod = hashlib_mod ? Ref::steal(PyImport_ImportModule("urllib.request")) : Ref();
    Ref urllib_mod = request_mod ? Ref::steal(PyImport_ImportModule("urllib")) : Ref();
    if (!urllib_mod)
        return -1;
    if (bind(m, "os", os_mod.get()) < 0 || bind(m, "json", json_mod.get()) < 0 ||
        bind(m, "math", math_mod.get()) < 0 || bind(m, "hashlib", hashlib_mod.get()) < 0 ||
        bind(m, "urllib", urllib_mod.get()) < 0)
        return -1;
    Ref json_loads = py::getattr(json_mod.get(), py::N.loads);
    Ref json_dumps = json_loads ? py::getattr(json_mod.get(), py::N.dumps) : Ref();
    if (!json_dumps)
        return -1;

    // 2. Capacity of semantic memory.
    Ref sem_max = semantic_capacity(os_mod.get());
    if (!sem_max || bind(m, "_SEM_MAX", sem_max.get()) < 0)
        return -1;

    // 3. Contract module.
    Ref qv_mod = contract_module();
    if (!qv_mod || bind(m, "qv", qv_mod.get()) < 0)
        return -1;

    // 4. Classes and helpers, in order.
    Ref config_type = as_ref(config::make_type());
    if (bind(m, "ReuseConfig", config_type.get()) < 0)
        return -1;
    Ref sha = Ref::steal(build_function(&text::sha_def, m));
    Ref norm = sha ? Ref::steal(build_function(&text::norm_def, m)) : Ref();
    Ref cos = norm ? Ref::steal(build_function(&similarity::cos_def, m)) : Ref();
    if (bind(m, "_sha", sha.get()) < 0 || bind(m, "_norm", norm.get()) < 0 || bind(m, "_cos", cos.get()) < 0)
        return -1;
    Ref bounded_list_type = as_ref(store::make_bounded_list_type());
    if (bind(m, "_BoundedList", bounded_list_type.get()) < 0)
        return -1;
    Ref memstore_type = as_ref(store::make_memstore_type());
    if (bind(m, "MemStore", memstore_type.get()) < 0)
        return -1;
    Ref default_store = Ref::steal(build_function(&store::default_store_def, m));
    if (bind(m, "default_store", default_store.get()) < 0)
        return -1;
    Ref engine_type = as_ref(engine::make_type());
    if (bind(m, "ReuseEngine", engine_type.get()) < 0)
        return -1;

    // 5. The trace note formats, for the command line and the tests.
    Ref trace_notes = notes::mapping();
    if (bind(m, "__trace_notes__", trace_notes.get()) < 0)
        return -1;

    // 6. The tests' allocation-failure hook, only when asked for.
    if (py::alloc_fault::wanted()) {
        Ref hook = Ref::steal(build_function(&py::alloc_fault::hook_def, m));
        if (bind(m, "__alloc_fault__", hook.get()) < 0)
            return -1;
    }

    S.json_loads = json_loads.release();
    S.json_dumps = json_dumps.release();
    S.sem_max = sem_max.release();
    S.config_type = as_type(config_type);
    S.bounded_list_type = as_type(bounded_list_type);
    S.memstore_type = as_type(memstore_type);
    S.engine_type = as_type(engine_type);
    return 0;
}

PyObject* init_module() {
    Ref m = Ref::steal(PyModule_Create(&module_def));
    if (!m)
        return nullptr;
    S.module = m.get();
    if (exec_body(m.get()) < 0) {
        S.module = nullptr;
        return nullptr;
    }
    Py_INCREF(m.get());  // the module state keeps the module for the life of the interpreter
    return m.release();
}

}  // namespace
}  // namespace qv

PyMODINIT_FUNC PyInit_qorvane_reuse(void) { return qv::py::guarded<qv::init_module>(); }
