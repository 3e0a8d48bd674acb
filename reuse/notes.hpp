// The trace note formats, defined here and nowhere else: the operations
// format them with the interpreter's %-operator, and the module shows them
// to Python as __trace_notes__ (a read-only mapping, name -> format), from
// which the command line and the tests read them.
#pragma once
#include "py/ref.hpp"

// X(member, "format")
#define QV_NOTE_LIST(X)                                                         \
    X(object, "question for doc %s")                                            \
    X(exact, "exact recurrence, reuse verified, no model call")                 \
    X(semantic_hit, "semantic match sim %.3f, reuse verified, no model call")   \
    X(review, "semantic near match sim %.3f in review band, verify with model") \
    X(escalate, "retrieval unsure (sim %.3f), escalate to full document")       \
    X(top1, "best chunk clear (sim %.3f, margin %.3f), route top-1")            \
    X(close, "close call (margin %.3f), route top-%d")                          \
    X(route, "route %s")                                                        \
    X(model, "model answered over %s context (%d prompt tokens)")               \
    X(correction, "correction %r -> %r")

namespace qv::notes {

struct Formats {
#define QV_NOTE_MEMBER(m, s) PyObject* m = nullptr;
    QV_NOTE_LIST(QV_NOTE_MEMBER)
#undef QV_NOTE_MEMBER
};

// Filled by init(); valid for the life of the interpreter.
extern Formats F;
int init();

// A new read-only mapping {name: format}, in the order above.
py::Ref mapping();

}  // namespace qv::notes
