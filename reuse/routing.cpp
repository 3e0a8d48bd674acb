// Document ingest (chunking and embedding) and context routing: the best
// chunk, the top chunks on a close call, or the whole document.
#include "config.hpp"
#include "engine.hpp"
#include "py/mapping.hpp"
#include "similarity.hpp"
#include "text.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qv::routing {
namespace {

using py::N;
using py::Ref;

// The pieces of text.split(sep), stripped, without the empty ones.
Ref stripped_pieces(PyObject* text, PyObject* sep) {
    Ref parts = py::call_method(text, N.split, sep);
    Ref it = parts ? Ref::steal(PyObject_GetIter(parts.get())) : Ref();
    Ref out = it ? Ref::steal(PyList_New(0)) : Ref();
    if (!out)
        return {};
    while (Ref piece = Ref::steal(PyIter_Next(it.get()))) {
        Ref s = py::call_method(piece.get(), N.strip);
        if (!s)
            return {};
        const int keep = PyObject_IsTrue(s.get());
        if (keep < 0 || (keep && PyList_Append(out.get(), s.get()) < 0))
            return {};
    }
    return PyErr_Occurred() ? Ref() : std::move(out);
}

// Paragraphs when there are at least two, else non-blank lines, else the
// whole text as its only chunk.
Ref chunk_text(PyObject* text) {
    Ref chunks = stripped_pieces(text, N.nl2);
    if (!chunks)
        return {};
    if (PyList_GET_SIZE(chunks.get()) >= 2)
        return chunks;
    chunks = stripped_pieces(text, N.nl);
    if (!chunks)
        return {};
    if (PyList_GET_SIZE(chunks.get()) == 0 && PyList_Append(chunks.get(), text) < 0)
        return {};
    return chunks;
}

Ref join_blank_line(PyObject* pieces) { return Ref::steal(PyUnicode_Join(N.nl2, pieces)); }

// a < b (op Py_LT) and friends for a float against a configuration value.
int compare(double a, PyObject* b, int op) {
    Ref fa = py::new_float(a);
    return fa ? PyObject_RichCompareBool(fa.get(), b, op) : -1;
}

int note(PyObject* trace, PyObject* fmt, PyObject* args) {
    Ref text = args ? text::format(fmt, args) : Ref();
    return text ? events::trace_add(trace, N.RouterCell, text.get()) : -1;
}

// The similarity of the question to every chunk, as doubles.
int chunk_scores(PyObject* q_emb, PyObject* emb, Py_ssize_t n, std::vector<double>& sims) {
    std::vector<double> q;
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
        if (s == -1.0 && PyErr_Occurred())
            return -1;
        sims[static_cast<std::size_t>(i)] = s;
    }
    return 0;
}

}  // namespace

PyObject* ingest_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"doc_id", "text", nullptr};
    PyObject *doc_id, *text;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:ingest", const_cast<char**>(kwlist), &doc_id, &text))
        return nullptr;
    Ref chunks = chunk_text(text);
    if (!chunks)
        return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(chunks.get());
    Ref embs = Ref::steal(PyList_New(n));
    if (!embs)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref v = engine::call_embed(self, PyList_GET_ITEM(chunks.get(), i));
        if (!v)
            return nullptr;
        PyList_SET_ITEM(embs.get(), i, v.release());
    }
    Ref hash = text::sha(text);
    Ref rec = hash ? Ref::steal(PyDict_New()) : Ref();
    if (!rec || PyDict_SetItem(rec.get(), N.chunks, chunks.get()) < 0 ||
        PyDict_SetItem(rec.get(), N.emb, embs.get()) < 0 || PyDict_SetItem(rec.get(), N.hash, hash.get()) < 0)
        return nullptr;
    // One assignment, after every embedding succeeded.
    Ref docs = engine::store_member(self, N.docs);
    if (!docs || PyObject_SetItem(docs.get(), doc_id, rec.get()) < 0)
        return nullptr;
    return PyLong_FromSsize_t(n);
}

int route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, Ref& context, Ref& label) {
    Ref docs = engine::store_member(self, N.docs);
    Ref rec = docs ? py::call_method(docs.get(), N.get, doc_id) : Ref();
    if (!rec)
        return -1;
    const int present = PyObject_IsTrue(rec.get());
    if (present < 0)
        return -1;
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
        if (!s1 || note(trace, N.fmt_escalate, py::tuple_of(s1.get()).get()) < 0)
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
    if (clear || n == 1) {
        if (note(trace, N.fmt_top1, py::tuple_of(s1.get(), m.get()).get()) < 0)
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
    const Py_ssize_t k = std::max<Py_ssize_t>(1, std::min(want, n));
    Ref picked = Ref::steal(PyList_New(k));
    if (!picked)
        return -1;
    for (Py_ssize_t i = 0; i < k; ++i) {
        Ref c = Ref::steal(PySequence_GetItem(chunks.get(), scored[static_cast<std::size_t>(i)]));
        if (!c)
            return -1;
        PyList_SET_ITEM(picked.get(), i, c.release());
    }
    Ref kk = py::new_int(k);
    if (!kk || note(trace, N.fmt_close, py::tuple_of(m.get(), kk.get()).get()) < 0)
        return -1;
    context = join_blank_line(picked.get());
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
