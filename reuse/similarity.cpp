/*
 * Computes the _cos score, a compensated dot product over the common length of two vectors, and
 * the semantic search that picks the best-scoring entry of semantic memory. Scores stay in doubles
 * while both sides hold exact floats. At the first element that is not, they move to the object
 * protocol, carrying the running Neumaier state with them. best_match asks the index first and
 * runs a Scanner over the entries in order only on its 0 answer. The Scanner queues list vectors
 * into batches of kBatch and flushes them before any entry scored alone, so offers reach the
 * strict comparison oldest first.
 */
#include "similarity.hpp"

#include "core/neumaier.hpp"
#include "py/boundary.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"
#include "sem_index.hpp"

#include <cmath>
#include <vector>

namespace qv::similarity {
namespace {

using py::N;
using py::Ref;

// Only exact lists and tuples qualify, because their item arrays are read directly; subclasses may
// override indexing and take the slow paths instead.
inline bool is_seq_fast(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

// Unchecked read; every caller has already confirmed PyFloat_CheckExact.
inline double fval(PyObject* o) { return PyFloat_AS_DOUBLE(o); }

// Pairs (a[i], b[i]) in order, as zip(a, b) yields them: lists and tuples by
// index against their current length, anything else through its iterator.
class PairSource {
public:
    // A fast sequence is read through the shared index i_, from start, against its live length at
    // each step. Any other sequence gets an iterator from its beginning, so a nonzero start only
    // makes sense when both are lists or tuples, as cos_from uses it.
    int open(PyObject* a, PyObject* b, Py_ssize_t start) {
        a_ = a;
        b_ = b;
        i_ = start;
        if (!is_seq_fast(a)) {
            ia_ = Ref::steal(PyObject_GetIter(a));
            if (!ia_)
                return -1;
        }
        if (!is_seq_fast(b)) {
            ib_ = Ref::steal(PyObject_GetIter(b));
            if (!ib_)
                return -1;
        }
        return 0;
    }
    // 1 with a pair, 0 at the end, -1 on error.
    int next(Ref& x, Ref& y) {
        // When a runs out, b is not advanced, just as zip stops without pulling from later
        // iterables; PyIter_Next returns null both at the end and on error, hence the
        // PyErr_Occurred check.
        if (!take(a_, ia_, x))
            return PyErr_Occurred() ? -1 : 0;
        if (!take(b_, ib_, y))
            return PyErr_Occurred() ? -1 : 0;
        ++i_;
        return 1;
    }

private:
    bool take(PyObject* seq, Ref& it, Ref& out) {
        if (it) {
            out = Ref::steal(PyIter_Next(it.get()));
            return bool(out);
        }
        // Checked against Py_SIZE at every call because the object arithmetic in cos_objects can
        // run Python code that shrinks the list.
        if (i_ >= Py_SIZE(seq))
            return false;
        out = Ref::borrow(PySequence_Fast_ITEMS(seq)[i_]);
        return true;
    }
    PyObject* a_ = nullptr;
    PyObject* b_ = nullptr;
    Ref ia_, ib_;
    Py_ssize_t i_ = 0;
};

// The summation through the object protocol, for products that are not
// plain floats; starts from the state the double loop reached.
Ref cos_objects(PairSource& pairs, const core::Neumaier& from, Ref first_x, Ref first_y) {
    // s and c continue the double accumulator's sum and compensation, so pairs already summed in
    // doubles are not repeated.
    Ref s = py::new_float(from.s), c = py::new_float(from.c);
    if (!s || !c)
        return {};
    Ref x = std::move(first_x), y = std::move(first_y);
    // The caller already took the first pair, so each round multiplies before asking for the next
    // one.
    for (;;) {
        Ref p = Ref::steal(PyNumber_Multiply(x.get(), y.get()));
        if (!p)
            return {};
        Ref t = Ref::steal(PyNumber_Add(s.get(), p.get()));
        if (!t)
            return {};
        Ref as = Ref::steal(PyNumber_Absolute(s.get()));
        Ref ap = as ? Ref::steal(PyNumber_Absolute(p.get())) : Ref();
        if (!ap)
            return {};
        // Neumaier step in objects: the larger in magnitude of s and p, minus the new sum, plus
        // the smaller, recovers the rounding error of s + p, which accumulates in c.
        const int ge = PyObject_RichCompareBool(as.get(), ap.get(), Py_GE);
        if (ge < 0)
            return {};
        PyObject* big = ge ? s.get() : p.get();
        PyObject* small = ge ? p.get() : s.get();
        Ref d = Ref::steal(PyNumber_Subtract(big, t.get()));
        Ref e = d ? Ref::steal(PyNumber_Add(d.get(), small)) : Ref();
        Ref c2 = e ? Ref::steal(PyNumber_Add(c.get(), e.get())) : Ref();
        if (!c2)
            return {};
        c = std::move(c2);
        s = std::move(t);
        const int more = pairs.next(x, y);
        if (more < 0)
            return {};
        if (!more)
            break;
    }
    // The compensation is added back only when it is nonzero and finite as a double; otherwise s
    // alone is the result, so an infinite or NaN c never reaches the total.
    const int nonzero = PyObject_IsTrue(c.get());
    if (nonzero < 0)
        return {};
    if (nonzero) {
        const double cd = PyFloat_AsDouble(c.get());
        if (cd == -1.0 && PyErr_Occurred())
            return {};
        if (std::isfinite(cd))
            return Ref::steal(PyNumber_Add(s.get(), c.get()));
    }
    return s;
}

// Products of plain floats in doubles; falls over to the object protocol at
// the first pair that is not two exact floats.
Ref cos_from(PyObject* a, PyObject* b) {
    // Example: a = [1.0, 2.0, 3] and b = [4.0, 5.0, 6.0] sum 4.0 and 10.0 in doubles, then break
    // at index 2 on the int. The pair source reopens there and cos_objects gets 3 and 6.0 with the
    // state 14.0.
    core::Neumaier acc;
    PairSource pairs;
    if (is_seq_fast(a) && is_seq_fast(b)) {
        PyObject** ia = PySequence_Fast_ITEMS(a);
        PyObject** ib = PySequence_Fast_ITEMS(b);
        // n is fixed once: while every element is an exact float the loop runs no Python code, so
        // the arrays cannot change under it.
        const Py_ssize_t n = std::min(Py_SIZE(a), Py_SIZE(b));
        Py_ssize_t i = 0;
        for (; i < n; ++i) {
            PyObject* x = ia[i];
            PyObject* y = ib[i];
            if (!PyFloat_CheckExact(x) || !PyFloat_CheckExact(y))
                break;
            acc.add(fval(x) * fval(y));
        }
        if (i == n)
            return py::new_float(acc.result());
        // Reopens at the first non-float pair, which the loop below reads again and hands to
        // cos_objects.
        if (pairs.open(a, b, i) < 0)
            return {};
    } else if (pairs.open(a, b, 0) < 0) {
        return {};
    }
    Ref x, y;
    for (;;) {
        const int more = pairs.next(x, y);
        if (more < 0)
            return {};
        if (!more)
            return py::new_float(acc.result());
        if (!PyFloat_CheckExact(x.get()) || !PyFloat_CheckExact(y.get()))
            return cos_objects(pairs, acc, std::move(x), std::move(y));
        acc.add(fval(x.get()) * fval(y.get()));
    }
}

PyObject* cos_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // Mirrors the TypeError Python raises for a wrong positional count.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_cos() takes 2 positional arguments but %zd were given", nargs);
        return nullptr;
    }
    return cos(args[0], args[1]).release();
}

// ---- the semantic search ---------------------------------------------------

// A vector that the batched kernel can read directly: an exact list whose
// first n items are exact floats (checked while scoring).
struct Pending {
    // The entry and its vector are held until flush has offered them, then dropped one by one.
    Ref entry;
    Ref vec;
    double score = 0.0;
    bool fast = false;   // score valid
};

// Bounds the Scanner's batch_ array and the per-call arrays in score_batch; m must not exceed it.
constexpr int kBatch = 8;

// Scores up to kBatch entries against q at once: independent sums keep the
// floating-point units busy while the element loads are in flight.
void score_batch(const std::vector<double>& q, Pending* p, int m) {
    core::Neumaier acc[kBatch];
    PyObject** items[kBatch];
    Py_ssize_t len[kBatch];
    // common is the shortest of q and the batch's vectors, so the interleaved loop needs no
    // per-entry bound. Each longer vector finishes its tail alone afterwards, which keeps every
    // sum in element order and equal to scoring that entry by itself.
    Py_ssize_t common = static_cast<Py_ssize_t>(q.size());
    for (int j = 0; j < m; ++j) {
        // Items are read without new references, which holds because nothing in this function can
        // run Python code that changes the lists.
        items[j] = PySequence_Fast_ITEMS(p[j].vec.get());
        len[j] = std::min<Py_ssize_t>(Py_SIZE(p[j].vec.get()), static_cast<Py_ssize_t>(q.size()));
        common = std::min(common, len[j]);
        p[j].fast = true;
    }
    const double* qd = q.data();
    for (Py_ssize_t i = 0; i < common; ++i) {
        const double qi = qd[i];
        for (int j = 0; j < m; ++j) {
            PyObject* x = items[j][i];
            // A non-float only marks the entry slow; its partial score is ignored and flush
            // rescores it with cos.
            if (PyFloat_CheckExact(x))
                acc[j].add(qi * fval(x));
            else
                p[j].fast = false;
        }
    }
    for (int j = 0; j < m; ++j) {
        for (Py_ssize_t i = common; i < len[j] && p[j].fast; ++i) {
            PyObject* x = items[j][i];
            if (PyFloat_CheckExact(x))
                acc[j].add(qd[i] * fval(x));
            else
                p[j].fast = false;
        }
        p[j].score = acc[j].result();
    }
}

class Scanner {
public:
    // as_doubles fills q_ in the initializer list, which works only because q_ is declared before
    // q_fast_ and so is constructed first.
    Scanner(PyObject* q_emb, PyObject* doc_id, Best& out)
        : q_emb_(q_emb), doc_id_(doc_id), out_(out), q_fast_(as_doubles(q_emb, q_)) {}

    // Considers one entry; -1 on error.
    int visit(PyObject* entry) {
        // An entry is skipped when e_doc != doc_id is truthy; an error from the comparison or its
        // truth test ends the search.
        if (doc_id_) {
            Ref e_doc = py::item(entry, N.doc_id);
            if (!e_doc)
                return -1;
            Ref ne = Ref::steal(PyObject_RichCompare(e_doc.get(), doc_id_, Py_NE));
            if (!ne)
                return -1;
            const int skip = PyObject_IsTrue(ne.get());
            if (skip < 0)
                return -1;
            if (skip)
                return 0;
        }
        Ref vec = py::item(entry, N.q_emb);
        if (!vec)
            return -1;
        // Only exact lists are batched, matching the PySequence_Fast_ITEMS reads in score_batch; a
        // full batch is flushed at once.
        if (q_fast_ && PyList_CheckExact(vec.get())) {
            Pending& p = batch_[nbatch_++];
            p.entry = Ref::borrow(entry);
            p.vec = std::move(vec);
            return nbatch_ == kBatch ? flush() : 0;
        }
        // Pending entries are older than this one and must be offered first, or a later equal
        // score could take the place of an earlier one.
        if (flush() < 0)
            return -1;
        Ref score = cos(q_emb_, vec.get());
        if (!score)
            return -1;
        return offer(entry, std::move(score));
    }

    // Scores and offers what the batch holds, in order.
    int flush() {
        if (!nbatch_)
            return 0;
        const int m = nbatch_;
        // Zeroed before scoring so a failure leaves no stale count behind.
        nbatch_ = 0;
        score_batch(q_, batch_, m);
        for (int j = 0; j < m; ++j) {
            Pending& p = batch_[j];
            int rc;
            // Both are doubles: a plain comparison decides, and a float object is made only for a
            // winner.
            if (p.fast && best_is_float_) {
                rc = p.score > best_d_ ? take(std::move(p.entry), py::new_float(p.score), p.score) : 0;
            } else {
                // A slow entry is rescored in full by cos, which takes the object protocol for its
                // non-float items.
                Ref score = p.fast ? py::new_float(p.score) : cos(q_emb_, p.vec.get());
                rc = score ? offer(p.entry.get(), std::move(score)) : -1;
            }
            p.entry.reset();
            p.vec.reset();
            if (rc < 0) {
                // On error the rest of the batch is released here rather than when the Scanner is
                // destroyed.
                for (int k = j + 1; k < m; ++k) {
                    batch_[k].entry.reset();
                    batch_[k].vec.reset();
                }
                return -1;
            }
        }
        return 0;
    }

private:
    // score > best_c, through the object protocol when either is not a float.
    int offer(PyObject* entry, Ref score) {
        // Strictly greater wins, so among equal scores the first offered, the oldest entry, stays.
        if (PyFloat_CheckExact(score.get()) && best_is_float_) {
            const double d = fval(score.get());
            return d > best_d_ ? take(Ref::borrow(entry), std::move(score), d) : 0;
        }
        // While best_is_float_, the current best is rebuilt from best_d_, which is -1.0 before any
        // win.
        Ref best = best_is_float_ ? py::new_float(best_d_) : out_.score.dup();
        if (!best)
            return -1;
        const int gt = PyObject_RichCompareBool(score.get(), best.get(), Py_GT);
        if (gt <= 0)
            return gt;
        out_.entry = Ref::borrow(entry);
        // A non-float winner switches later offers to the object comparison until a float beats
        // it.
        best_is_float_ = PyFloat_CheckExact(score.get());
        if (best_is_float_)
            best_d_ = fval(score.get());
        out_.score = std::move(score);
        return 0;
    }
    int take(Ref entry, Ref score, double d) {
        // A null score means new_float failed with an error set; take is only reached while both
        // sides are floats, so best_is_float_ stays true.
        if (!score)
            return -1;
        out_.entry = std::move(entry);
        out_.score = std::move(score);
        best_d_ = d;
        return 0;
    }

    PyObject* q_emb_;
    PyObject* doc_id_;
    Best& out_;
    std::vector<double> q_;
    bool q_fast_;
    bool best_is_float_ = true;   // best_c is a float held in best_d_
    // The bar a first score must strictly exceed; out_ stays empty until then.
    double best_d_ = -1.0;
    Pending batch_[kBatch];
    int nbatch_ = 0;
};

}  // namespace

Ref cos(PyObject* a, PyObject* b) { return cos_from(a, b); }

// An empty list or tuple gives true with no values; a non-float clears out so no partial vector is
// left.
bool as_doubles(PyObject* v, std::vector<double>& out) {
    out.clear();
    if (!is_seq_fast(v))
        return false;
    const Py_ssize_t n = Py_SIZE(v);
    PyObject** it = PySequence_Fast_ITEMS(v);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(it[i])) {
            out.clear();
            return false;
        }
        out.push_back(fval(it[i]));
    }
    return true;
}

// The same compensated, in-order sum as cos over min(len(v), len(q)); out is written only on
// success.
bool dot_doubles(const std::vector<double>& q, PyObject* v, double& out) {
    if (!is_seq_fast(v))
        return false;
    const Py_ssize_t n = std::min<Py_ssize_t>(Py_SIZE(v), static_cast<Py_ssize_t>(q.size()));
    PyObject** it = PySequence_Fast_ITEMS(v);
    core::Neumaier acc;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(it[i]))
            return false;
        acc.add(q[static_cast<std::size_t>(i)] * fval(it[i]));
    }
    out = acc.result();
    return true;
}

int best_match(PyObject* sem, PyObject* q_emb, PyObject* doc_id, Best& out) {
    // Cleared first so an empty result means no entry beat -1.0.
    out.entry.reset();
    out.score.reset();
    // Index answer: 1 is done, -1 is an error, 0 falls through to the scan below.
    if (const int indexed = sem_index::search(sem, q_emb, doc_id, out))
        return indexed < 0 ? -1 : 0;
    Scanner scan(q_emb, doc_id, out);
    // Checking tp_iter keeps a subclass that overrides __iter__ on the iterator path.
    if (PyList_Check(sem) && Py_TYPE(sem)->tp_iter == PyList_Type.tp_iter) {
        // A list (semantic memory is a list subclass): by index against the
        // live length, as the list's own iterator walks it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sem); ++i) {
            // The size is re-read each round because visit can run Python code, such as
            // comparisons and item lookups, that changes the list.
            Ref entry = Ref::borrow(PyList_GET_ITEM(sem, i));
            if (scan.visit(entry.get()) < 0)
                return -1;
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(sem));
        if (!it)
            return -1;
        while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
            if (scan.visit(entry.get()) < 0)
                return -1;
        }
        // PyIter_Next returns null both at the end and on error.
        if (PyErr_Occurred())
            return -1;
    }
    // Scores the last partial batch; without it up to kBatch - 1 trailing entries would never be
    // offered.
    return scan.flush();
}

// Exposed as _cos with a fastcall signature whose two-argument count cos_py checks.
PyMethodDef cos_def = {"_cos", py::method<cos_py>(),
                       METH_FASTCALL,
                       "_cos(a, b, /)\n--\n\n"};

}  // namespace qv::similarity
