/*
 * Chooses the context for a question about an ingested document. It fetches the record from the
 * store's docs mapping, scores every chunk against the question embedding, and ranks the scores.
 * The best score is compared with sim_floor, and its lead over the runner-up with margin_hi. Below
 * the floor, the whole document is joined and an escalation is counted. A clear lead or a single
 * chunk gives the top chunk; otherwise the best route_top_k chunks are joined. Each branch adds a
 * RouterCell note to the trace, and route_context_py wraps the logic for Python callers.
 */
#include "routing.hpp"

#include "config.hpp"
#include "engine.hpp"
#include "events.hpp"
#include "notes.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"
#include "similarity.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qv::routing {
namespace {

using py::N;
using py::Ref;

Ref join_blank_line(PyObject* pieces) { return Ref::steal(PyUnicode_Join(N.nl2, pieces)); }

// a < b (op Py_LT) and friends for a float against a configuration value.
int compare(double a, PyObject* b, int op) {
    // The score is wrapped as a Python float so that the configuration value, whatever its numeric
    // type, compares by Python's own rules.
    Ref fa = py::new_float(a);
    return fa ? PyObject_RichCompareBool(fa.get(), b, op) : -1;
}

int note(PyObject* trace, PyObject* fmt, PyObject* args) {
    return args ? events::trace_note(trace, N.RouterCell, fmt, args) : -1;
}

// The similarity of the question to every chunk, as doubles.
int chunk_scores(PyObject* q_emb, PyObject* emb, Py_ssize_t n, std::vector<double>& sims) {
    std::vector<double> q;
    // When the query converts to doubles, each chunk first tries the fast dot product; any vector
    // it cannot handle falls back to the generic similarity::cos.
    const bool fast_q = similarity::as_doubles(q_emb, q);
    sims.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref vec = Ref::steal(PySequence_GetItem(emb, i));
        if (!vec)
            return -1;
        double s;
        if (fast_q && similarity::dot_doubles(q, vec.get(), s)) {
            sims[static_cast<std::size_t>(i)] = s;
            continue;
        }
        Ref score = similarity::cos(q_emb, vec.get());
        if (!score)
            return -1;
        s = PyFloat_AsDouble(score.get());
        // -1.0 is a possible score, so only a pending error marks a failure.
        if (s == -1.0 && PyErr_Occurred())
            return -1;
        sims[static_cast<std::size_t>(i)] = s;
    }
    return 0;
}

}  // namespace

int route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, Ref& context, Ref& label) {
    Ref docs = engine::store_member(self, N.docs);
    Ref rec = docs ? py::call_method(docs.get(), N.get, doc_id) : Ref();
    if (!rec)
        return -1;
    const int present = PyObject_IsTrue(rec.get());
    if (present < 0)
        return -1;
    // A missing or falsy record gives an empty context labelled "none", with no note and no
    // counter change.
    if (!present) {
        context = Ref::borrow(N.empty);
        label = Ref::borrow(N.none);
        return 0;
    }
    Ref chunks = py::item(rec.get(), N.chunks);
    Ref emb = chunks ? py::item(rec.get(), N.emb) : Ref();
    if (!emb)
        return -1;
    const Py_ssize_t n = PyObject_Size(chunks.get());
    if (n < 0)
        return -1;
    std::vector<double> sims;
    if (chunk_scores(q_emb, emb.get(), n, sims) < 0)
        return -1;
    // A document with no chunks raises the same IndexError as indexing the first item of an empty
    // list.
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return -1;
    }
    // Highest first; equal scores keep document order.
    std::vector<Py_ssize_t> scored(static_cast<std::size_t>(n));
    std::iota(scored.begin(), scored.end(), 0);
    std::stable_sort(scored.begin(), scored.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        return sims[static_cast<std::size_t>(a)] > sims[static_cast<std::size_t>(b)];
    });
    const double sim1 = sims[static_cast<std::size_t>(scored[0])];
    // With one chunk the runner-up counts as -1.0, so a best score of 0.8 gives a margin of 1.8.
    const double sim2 = n > 1 ? sims[static_cast<std::size_t>(scored[1])] : -1.0;
    const double margin = sim1 - sim2;

    Ref cfg = engine::cfg(self);
    Ref floor = cfg ? config::field(cfg.get(), N.sim_floor) : Ref();
    if (!floor)
        return -1;
    const int unsure = compare(sim1, floor.get(), Py_LT);
    if (unsure < 0)
        return -1;
    if (unsure) {
        if (engine::count(self, N.escalations) < 0)
            return -1;
        Ref s1 = py::new_float(sim1);
        if (!s1 || note(trace, notes::F.escalate, py::tuple_of(s1.get()).get()) < 0)
            return -1;
        Ref all = Ref::steal(PySequence_List(chunks.get()));
        context = all ? join_blank_line(all.get()) : Ref();
        label = Ref::borrow(N.escalate);
        return context ? 0 : -1;
    }
    Ref margin_hi = config::field(cfg.get(), N.margin_hi);
    if (!margin_hi)
        return -1;
    int clear = compare(margin, margin_hi.get(), Py_GE);
    if (clear < 0)
        return -1;
    Ref s1 = py::new_float(sim1), m = py::new_float(margin);
    if (!s1 || !m)
        return -1;
    // A single chunk always takes this branch, whatever the margin.
    if (clear || n == 1) {
        if (note(trace, notes::F.top1, py::tuple_of(s1.get(), m.get()).get()) < 0)
            return -1;
        context = Ref::steal(PySequence_GetItem(chunks.get(), scored[0]));
        label = Ref::borrow(N.top1);
        return context ? 0 : -1;
    }
    // Close call: the best k chunks in ranking order. A route_top_k below 1
    // still gives the model the best chunk.
    Ref top_k = config::field(cfg.get(), N.route_top_k);
    if (!top_k)
        return -1;
    const Py_ssize_t want = PyNumber_AsSsize_t(top_k.get(), PyExc_OverflowError);
    if (want == -1 && PyErr_Occurred())
        return -1;
    // For example, route_top_k 3 with 5 chunks gives 3, route_top_k 10 with 4 chunks gives 4, and
    // route_top_k 0 or below gives 1.
    const Py_ssize_t k = std::max<Py_ssize_t>(1, std::min(want, n));
    Ref picked = Ref::steal(PyList_New(k));
    if (!picked)
        return -1;
    for (Py_ssize_t i = 0; i < k; ++i) {
        Ref c = Ref::steal(PySequence_GetItem(chunks.get(), scored[static_cast<std::size_t>(i)]));
        if (!c)
            return -1;
        // The list is fresh, so its empty slot takes over the chunk's reference.
        PyList_SET_ITEM(picked.get(), i, c.release());
    }
    Ref kk = py::new_int(k);
    if (!kk || note(trace, notes::F.close, py::tuple_of(m.get(), kk.get()).get()) < 0)
        return -1;
    context = join_blank_line(picked.get());
    // The label carries the count, for example "top3".
    label = Ref::steal(PyUnicode_FromFormat("top%zd", k));
    return context && label ? 0 : -1;
}

PyObject* route_context_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"doc_id", "q_emb", "trace", nullptr};
    PyObject *doc_id, *q_emb, *trace;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_route_context", const_cast<char**>(kwlist), &doc_id, &q_emb,
                                     &trace))
        return nullptr;
    Ref context, label;
    if (route_context(self, doc_id, q_emb, trace, context, label) < 0)
        return nullptr;
    return py::tuple_of(context.get(), label.get()).release();
}

}  // namespace qv::routing
