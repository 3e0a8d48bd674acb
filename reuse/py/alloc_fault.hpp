// Allocation failure on demand, for the tests: this extension replaces the
// global operator new for its own code (the symbols stay inside the shared
// object), and every allocation after the first `budget` can be made to
// fail. Off, the cost is one relaxed load per allocation.
//
// The hook reaches Python only when QV_ALLOC_FAULT_HOOK is set at import:
// the module then binds __alloc_fault__(budget), which arms the fault
// (budget >= 0) or disarms it (None) and returns the number of allocations
// made since it was armed.
#pragma once
#include "py/ref.hpp"

namespace qv::py::alloc_fault {

extern PyMethodDef hook_def;

// True when the environment asks for the hook.
bool wanted() noexcept;

}  // namespace qv::py::alloc_fault
