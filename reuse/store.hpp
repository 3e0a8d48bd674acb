// The memory store: the capped list that holds semantic memory, the
// in-memory store MemStore, and default_store().
#pragma once
#include "py/ref.hpp"

namespace qv::store {

PyTypeObject* make_bounded_list_type();
PyTypeObject* make_memstore_type();
extern PyMethodDef default_store_def;

// default_store(): a DurableStore from durable_store when it can be made,
// else a new MemStore().
py::Ref default_store();

}  // namespace qv::store
