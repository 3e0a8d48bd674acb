/*
 * Interns each note format from QV_NOTE_LIST once into F, and builds the read-only name-to-format
 * mapping from those same interned strings.
 */
#include "notes.hpp"

namespace qv::notes {

Formats F;

int init() {
// Members already set are skipped, so calling init again keeps the existing strings.
#define QV_NOTE_INIT(m, s)                              \
    if (!F.m && !(F.m = PyUnicode_InternFromString(s))) \
        return -1;
    QV_NOTE_LIST(QV_NOTE_INIT)
#undef QV_NOTE_INIT
    return 0;
}

py::Ref mapping() {
    py::Ref d = py::Ref::steal(PyDict_New());
    if (!d)
        return {};
#define QV_NOTE_ITEM(m, s)                          \
    if (PyDict_SetItemString(d.get(), #m, F.m) < 0) \
        return {};
    QV_NOTE_LIST(QV_NOTE_ITEM)
#undef QV_NOTE_ITEM
    return py::Ref::steal(PyDictProxy_New(d.get()));
}

}  // namespace qv::notes
