// Module body of qorvane_reuse: loads the standard modules, fixes the
// capacity of semantic memory, binds the contract module, then defines the
// configuration, the helpers, the store and the engine, in that order.
#include "config.hpp"
#include "engine.hpp"
#include "module.hpp"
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
    "Question answering over documents that avoids the model calls it does not need.",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* build_function(PyMethodDef* def, PyObject* m) {
    return PyCFunction_NewEx(def, nullptr, PyModule_GetNameObject(m));
}

int exec_body(PyObject* m) {
    if (py::init_names() < 0)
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
    S.json_loads = PyObject_GetAttrString(json_mod.get(), "loads");
    S.json_dumps = S.json_loads ? PyObject_GetAttrString(json_mod.get(), "dumps") : nullptr;
    if (!S.json_dumps)
        return -1;

    // 2. Capacity of semantic memory.
    Ref sem_max = semantic_capacity(os_mod.get());
    if (!sem_max || bind(m, "_SEM_MAX", sem_max.get()) < 0)
        return -1;
    S.sem_max = sem_max.release();

    // 3. Contract module.
    Ref qv_mod = contract_module();
    if (!qv_mod || bind(m, "qv", qv_mod.get()) < 0)
        return -1;

    // 4. Classes and helpers, in order.
    S.config_type = config::make_type();
    if (bind(m, "ReuseConfig", reinterpret_cast<PyObject*>(S.config_type)) < 0)
        return -1;
    Ref sha = Ref::steal(build_function(&text::sha_def, m));
    Ref norm = sha ? Ref::steal(build_function(&text::norm_def, m)) : Ref();
    Ref cos = norm ? Ref::steal(build_function(&similarity::cos_def, m)) : Ref();
    if (bind(m, "_sha", sha.get()) < 0 || bind(m, "_norm", norm.get()) < 0 || bind(m, "_cos", cos.get()) < 0)
        return -1;
    S.bounded_list_type = store::make_bounded_list_type();
    if (bind(m, "_BoundedList", reinterpret_cast<PyObject*>(S.bounded_list_type)) < 0)
        return -1;
    S.memstore_type = store::make_memstore_type();
    if (bind(m, "MemStore", reinterpret_cast<PyObject*>(S.memstore_type)) < 0)
        return -1;
    Ref default_store = Ref::steal(build_function(&store::default_store_def, m));
    if (bind(m, "default_store", default_store.get()) < 0)
        return -1;
    S.engine_type = engine::make_type();
    if (bind(m, "ReuseEngine", reinterpret_cast<PyObject*>(S.engine_type)) < 0)
        return -1;
    return 0;
}

}  // namespace
}  // namespace qv

PyMODINIT_FUNC PyInit_qorvane_reuse(void) {
    using qv::py::Ref;
    Ref m = Ref::steal(PyModule_Create(&qv::module_def));
    if (!m)
        return nullptr;
    qv::S.module = m.get();
    if (qv::exec_body(m.get()) < 0) {
        qv::S.module = nullptr;
        return nullptr;
    }
    Py_INCREF(m.get());  // the module state keeps the module for the life of the interpreter
    return m.release();
}
