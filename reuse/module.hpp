// What the module keeps for the life of the interpreter: its types, the
// standard modules it calls into, and the value of _SEM_MAX at import.
#pragma once
#include "py/names.hpp"
#include "py/ref.hpp"

namespace qv {

struct ModuleState {
    PyObject* module = nullptr;          // qorvane_reuse itself (its globals are read at call time)
    PyObject* json_loads = nullptr;
    PyObject* json_dumps = nullptr;
    PyObject* sem_max = nullptr;         // _SEM_MAX as bound at import: MemStore's default capacity
    PyTypeObject* config_type = nullptr;
    PyTypeObject* bounded_list_type = nullptr;
    PyTypeObject* memstore_type = nullptr;
    PyTypeObject* engine_type = nullptr;
};

extern ModuleState S;

// Reads a module global by name (borrowed; nullptr without an error when absent).
PyObject* module_global(PyObject* name);

}  // namespace qv
