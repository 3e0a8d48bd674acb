/*
 * Rethrows the active exception to classify it: bad_alloc becomes MemoryError, other
 * std::exception RuntimeError with its message, anything else a fixed RuntimeError.
 */
#include "py/boundary.hpp"

#include <exception>
#include <new>

namespace qv::py {

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in qorvane_reuse");
    }
}

}  // namespace qv::py
