/*
 * Builds the ReuseEngine Python type: its constructor, counter summary, read-only store properties
 * and method table. It also provides the helpers the other modules use to read configuration and
 * stats, bump counters and call overridable methods. Each call_* helper runs the C++
 * implementation directly only when is_own confirms that self is an exact ReuseEngine whose method
 * is unshadowed and unchanged; otherwise it goes through a Python method call, so subclasses and
 * replaced attributes take effect. make_type reorders the class dictionary and records the
 * descriptors in `own` that is_own compares against.
 */
#include "engine.hpp"

#include "config.hpp"
#include "corrections.hpp"
#include "events.hpp"
#include "gateway.hpp"
#include "ingest.hpp"
#include "model_client.hpp"
#include "module.hpp"
#include "pipeline.hpp"
#include "py/boundary.hpp"
#include "py/plain_object.hpp"
#include "py/unpack.hpp"
#include "routing.hpp"
#include "store.hpp"

namespace qv::engine {
namespace {

using py::N;
using py::Ref;

// The engine's own descriptors of the methods its operations call through
// the instance. They are held for the life of the interpreter, so no other
// object can ever take the address of one: a class attribute replaced later
// no longer matches.
struct OwnMethods {
    PyObject* embed = nullptr;
    PyObject* call = nullptr;
    PyObject* route_context = nullptr;
    PyObject* apply_correction = nullptr;
    PyObject* event = nullptr;
} own;

// 1 when self.<name> is the engine's own C++ method (an exact ReuseEngine,
// no instance attribute of that name, the class attribute unchanged), 0
// when not, -1 on error.
int is_own(PyObject* self, PyObject* name, PyObject* descr) {
    // Any subclass instance takes the Python path, even one that overrides nothing.
    if (!Py_IS_TYPE(self, S.engine_type))
        return 0;
    PyObject* d = py::instance_dict(self);
    if (d) {
        const int has = PyDict_Contains(d, name);
        // An entry in the instance dict shadows the class method, so 1 from PyDict_Contains means
        // not own, and -1 is an error.
        if (has != 0)
            return has < 0 ? -1 : 0;
    }
    PyObject* current = PyDict_GetItemWithError(S.engine_type->tp_dict, name);
    if (!current)
        return PyErr_Occurred() ? -1 : 0;
    // This is an identity test against the descriptor kept by make_type. While `own` still holds
    // null, it never matches.
    return current == descr;
}

// The class attribute `name` as it is now, held for good.
int keep(PyObject* d, PyObject* name, PyObject*& slot) {
    PyObject* descr = PyDict_GetItemWithError(d, name);
    if (!descr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "ReuseEngine lacks %U", name);
        return -1;
    }
    // Py_XSETREF drops any descriptor kept by an earlier make_type call.
    Py_XSETREF(slot, Py_NewRef(descr));
    return 0;
}

// ReuseEngine(config=None, store=None): defaults chosen by truth tests,
// the configuration before the store.
int engine_init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"config", "store", nullptr};
    PyObject* config = Py_None;
    PyObject* store = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO:ReuseEngine", const_cast<char**>(kwlist), &config, &store))
        return -1;
    // Any falsy config or store, not only None, is replaced by the default. The config is resolved
    // first, so an error in it skips the store default.
    int t = PyObject_IsTrue(config);
    if (t < 0)
        return -1;
    Ref cfg = t ? Ref::borrow(config) : config::new_default();
    if (!cfg)
        return -1;
    t = PyObject_IsTrue(store);
    if (t < 0)
        return -1;
    Ref st = t ? Ref::borrow(store) : store::default_store();
    if (!st)
        return -1;
    Ref stats_rec = Ref::steal(PyDict_New());
    if (!stats_rec)
        return -1;
    // These eight counters start at zero and all share one int object; count() stores new objects
    // rather than mutating it.
    PyObject* keys[] = {N.requests, N.model_calls, N.exact_reuse, N.semantic_reuse,
                        N.reviews, N.escalations, N.corrections_applied, N.context_tokens};
    Ref zero = py::new_int(0);
    if (!zero)
        return -1;
    for (PyObject* k : keys)
        if (PyDict_SetItem(stats_rec.get(), k, zero.get()) < 0)
            return -1;
    // The attributes are set in this order, and a failure leaves the earlier ones in place.
    if (PyObject_SetAttr(self, N.cfg, cfg.get()) < 0 || PyObject_SetAttr(self, N.store, st.get()) < 0 ||
        PyObject_SetAttr(self, N.stats, stats_rec.get()) < 0)
        return -1;
    return 0;
}

// Each property reads the attribute of self.store of the same name at every access, so replacing
// the store changes what they return.
PyObject* get_docs(PyObject* self, void*) { return store_member(self, N.docs).release(); }
PyObject* get_exact(PyObject* self, void*) { return store_member(self, N.exact).release(); }
PyObject* get_sem(PyObject* self, void*) { return store_member(self, N.sem).release(); }
PyObject* get_corrections(PyObject* self, void*) { return store_member(self, N.corrections).release(); }

// round(x, 1), the interpreter's own rounding (half to even on the decimal value).
Ref round1(PyObject* x) {
    Ref one = py::new_int(1);
    // Calls x.__round__(1) directly, as round(x, 1) would.
    return one ? py::call_method(x, N.__round__, one.get()) : Ref();
}

// a / b when b is non-zero, else 0.0; `scale` (when given) multiplies a first.
Ref ratio(PyObject* a, PyObject* b, PyObject* scale) {
    // A false divisor gives 0.0 instead of raising ZeroDivisionError. The scale multiplies before
    // the division: 100.0 * 3 / 4 = 75.0.
    const int nz = PyObject_IsTrue(b);
    if (nz < 0)
        return {};
    if (!nz)
        return py::new_float(0.0);
    Ref num = scale ? Ref::steal(PyNumber_Multiply(scale, a)) : Ref::borrow(a);
    return num ? Ref::steal(PyNumber_TrueDivide(num.get(), b)) : Ref();
}

PyObject* summary_py(PyObject* self, PyObject*) {
    Ref st = stats(self);
    if (!st)
        return nullptr;
    // The first seven counters are copied into the summary unchanged; context_tokens only feeds
    // the average.
    PyObject* plain[] = {N.requests, N.model_calls, N.exact_reuse, N.semantic_reuse,
                         N.reviews, N.escalations, N.corrections_applied};
    Ref vals[7];
    for (int i = 0; i < 7; ++i)
        if (!(vals[i] = py::getitem(st.get(), plain[i])))
            return nullptr;
    Ref ctx_tokens = py::getitem(st.get(), N.context_tokens);
    if (!ctx_tokens)
        return nullptr;
    // This is exact_reuse + semantic_reuse. With requests 4, exact 1 and semantic 2, the
    // percentage is 75.0. With context_tokens 250 and model_calls 3, the average is 83.33...,
    // rounded to 83.3.
    Ref reused = Ref::steal(PyNumber_Add(vals[2].get(), vals[3].get()));
    Ref hundred = reused ? py::new_float(100.0) : Ref();
    // Each step runs only if the one before succeeded, so the first failure leaves its exception
    // set and the later steps are skipped.
    Ref pct = hundred ? ratio(reused.get(), vals[0].get(), hundred.get()) : Ref();
    Ref avg = pct ? ratio(ctx_tokens.get(), vals[1].get(), nullptr) : Ref();
    Ref pct_r = avg ? round1(pct.get()) : Ref();
    Ref avg_r = pct_r ? round1(avg.get()) : Ref();
    Ref out = avg_r ? Ref::steal(PyDict_New()) : Ref();
    if (!out)
        return nullptr;
    for (int i = 0; i < 7; ++i)
        if (PyDict_SetItem(out.get(), plain[i], vals[i].get()) < 0)
            return nullptr;
    if (PyDict_SetItem(out.get(), N.calls_avoided_pct, pct_r.get()) < 0 ||
        PyDict_SetItem(out.get(), N.avg_context_tokens_per_call, avg_r.get()) < 0)
        return nullptr;
    return out.release();
}

#define QV_KW_METHOD(name, fn, doc) {name, py::method<fn>(), METH_VARARGS | METH_KEYWORDS, doc}

// In the order the class defines them.
PyMethodDef methods[] = {
    QV_KW_METHOD("_embed", model_client::embed_py, "_embed($self, /, text)\n--\n\n"),
    QV_KW_METHOD("_call", model_client::call_py, "_call($self, /, context, question)\n--\n\n"),
    QV_KW_METHOD("ingest", ingest::ingest_py, "ingest($self, /, doc_id, text)\n--\n\n"),
    QV_KW_METHOD("_route_context", routing::route_context_py,
                 "_route_context($self, /, doc_id, q_emb, trace)\n--\n\n"),
    QV_KW_METHOD("_apply_correction", corrections::apply_py, "_apply_correction($self, /, claim, trace)\n--\n\n"),
    QV_KW_METHOD("correct", corrections::correct_py,
                 "correct($self, /, original_claim, corrected_claim, scope='similar')\n--\n\n"),
    QV_KW_METHOD("_event", events::event_py,
                 "_event($self, /, question, claim, confidence, route, source, provenance, trace, doc_id)\n--\n\n"),
    QV_KW_METHOD("ask", pipeline::ask_py, "ask($self, /, question, doc_id=None, context=None)\n--\n\n"),
    QV_KW_METHOD("gateway_recall", gateway::recall_py, "gateway_recall($self, /, prompt)\n--\n\n"),
    QV_KW_METHOD("gateway_learn", gateway::learn_py, "gateway_learn($self, /, prompt, answer)\n--\n\n"),
    {"summary", py::method<summary_py>(), METH_NOARGS, "summary($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The __dict__ entry gives instances an attribute dictionary, which is what lets an instance
// attribute shadow a method in is_own. The four properties have no setter.
PyGetSetDef getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"docs", py::guarded<get_docs>, nullptr, nullptr, nullptr},
    {"exact_mem", py::guarded<get_exact>, nullptr, nullptr, nullptr},
    {"sem_mem", py::guarded<get_sem>, nullptr, nullptr, nullptr},
    {"corrections", py::guarded<get_corrections>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ReuseEngine(config=None, store=None)\n--\n\n")},
    {Py_tp_init, py::slot<engine_init>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::plain_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(py::plain_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(py::plain_clear)},
    {Py_tp_methods, methods},
    {Py_tp_members, py::plain_members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The type can be subclassed and takes part in garbage collection.
PyType_Spec spec = {
    "qorvane_reuse.ReuseEngine",
    sizeof(py::PlainObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyTypeObject* make_type() {
    PyTypeObject* tp = py::make_type(&spec, nullptr);
    if (!tp)
        return nullptr;
    // Members in the order the class defines them: the properties right
    // after the constructor, then the methods.
    static const char* order[] = {"docs", "exact_mem", "sem_mem", "corrections", "_embed", "_call", "ingest",
                                  "_route_context", "_apply_correction", "correct", "_event", "ask",
                                  "gateway_recall", "gateway_learn", "summary"};
    PyObject* d = tp->tp_dict;
    // Deleting and reinserting each name moves it to the end of the dict, so the final order
    // follows `order`. A missing name raises SystemError and releases the type.
    for (const char* name : order) {
        Ref key = py::new_str(name);
        Ref descr = key ? Ref::borrow(PyDict_GetItemWithError(d, key.get())) : Ref();
        if (!descr || PyDict_DelItem(d, key.get()) < 0 || PyDict_SetItem(d, key.get(), descr.get()) < 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_SystemError, "ReuseEngine lacks %s", name);
            Py_DECREF(tp);
            return nullptr;
        }
    }
    // Required after editing tp_dict directly, so the interpreter drops any cached lookups on the
    // type.
    PyType_Modified(tp);
    // The descriptors are kept only after reordering, and each is held as a new reference for as
    // long as `own` keeps it.
    if (keep(d, N._embed, own.embed) < 0 || keep(d, N._call, own.call) < 0 ||
        keep(d, N._route_context, own.route_context) < 0 ||
        keep(d, N._apply_correction, own.apply_correction) < 0 || keep(d, N._event, own.event) < 0) {
        Py_DECREF(tp);
        return nullptr;
    }
    return tp;
}

Ref cfg(PyObject* self) { return py::getattr(self, N.cfg); }
Ref stats(PyObject* self) { return py::getattr(self, N.stats); }

int flag(PyObject* self, PyObject* name) {
    Ref c = cfg(self);
    return c ? config::flag(c.get(), name) : -1;
}

Ref store_member(PyObject* self, PyObject* member) {
    Ref st = py::getattr(self, N.store);
    return st ? py::getattr(st.get(), member) : Ref();
}

// This adds `amount`, or 1 when it is null, to stats[key], and a missing key raises KeyError. An
// exact dict holding an exact int below 2^62, with no amount, is bumped in C; v + 1 then cannot
// overflow. For instance, 5 becomes 6.
int count(PyObject* self, PyObject* key, PyObject* amount) {
    Ref st = stats(self);
    if (!st)
        return -1;
    PyObject* rec = st.get();
    if (PyDict_CheckExact(rec)) {
        PyObject* cur = PyDict_GetItemWithError(rec, key);
        if (!cur) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, key);
            return -1;
        }
        Ref next;
        if (!amount && PyLong_CheckExact(cur)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(cur, &overflow);
            if (!overflow && v < (1LL << 62))
                next = py::new_int(v + 1);
        }
        // Large ints, int subclasses and explicit amounts go through in-place addition instead.
        if (!next) {
            Ref one = amount ? Ref::borrow(amount) : py::new_int(1);
            next = one ? Ref::steal(PyNumber_InPlaceAdd(cur, one.get())) : Ref();
        }
        return next ? PyDict_SetItem(rec, key, next.get()) : -1;
    }
    // A stats object that is not an exact dict is updated through the generic item protocol, so
    // its own __getitem__/__setitem__ apply.
    Ref cur = py::getitem(rec, key);
    Ref one = cur ? (amount ? Ref::borrow(amount) : py::new_int(1)) : Ref();
    Ref next = one ? Ref::steal(PyNumber_InPlaceAdd(cur.get(), one.get())) : Ref();
    return next ? PyObject_SetItem(rec, key, next.get()) : -1;
}

Ref call_embed(PyObject* self, PyObject* text) {
    const int mine = is_own(self, N._embed, own.embed);
    if (mine < 0)
        return {};
    if (mine)
        return model_client::embed(self, text);
    // Otherwise the call goes through self._embed(text), which picks up an override.
    return py::call_method(self, N._embed, text);
}

int call_model(PyObject* self, PyObject* context, PyObject* question, Ref& answer, Ref& tokens) {
    const int mine = is_own(self, N._call, own.call);
    if (mine < 0)
        return -1;
    if (mine)
        return model_client::call(self, context, question, answer, tokens);
    Ref r = py::call_method(self, N._call, context, question);
    // An override must return exactly two items, which become the answer and the token count.
    return r ? py::unpack2(r.get(), answer, tokens) : -1;
}

int call_route_context(PyObject* self, PyObject* doc_id, PyObject* q_emb, PyObject* trace, Ref& context,
                       Ref& label) {
    const int mine = is_own(self, N._route_context, own.route_context);
    if (mine < 0)
        return -1;
    if (mine)
        return routing::route_context(self, doc_id, q_emb, trace, context, label);
    Ref r = py::call_method(self, N._route_context, doc_id, q_emb, trace);
    return r ? py::unpack2(r.get(), context, label) : -1;
}

int call_apply_correction(PyObject* self, PyObject* claim, PyObject* trace, Ref& out, int& corrected) {
    const int mine = is_own(self, N._apply_correction, own.apply_correction);
    if (mine < 0)
        return -1;
    if (mine)
        return corrections::apply(self, claim, trace, out, corrected);
    Ref r = py::call_method(self, N._apply_correction, claim, trace);
    Ref flag;
    if (!r || py::unpack2(r.get(), out, flag) < 0)
        return -1;
    // The override's flag is reduced to 0 or 1 by truth testing, and an error there fails the
    // call.
    corrected = PyObject_IsTrue(flag.get());
    return corrected < 0 ? -1 : 0;
}

Ref call_event(PyObject* self, PyObject* const args[8]) {
    const int mine = is_own(self, N._event, own.event);
    if (mine < 0)
        return {};
    if (mine)
        return events::event(self, args);
    // PyObject_VectorcallMethod takes self as the first element, so the count is the eight
    // arguments plus self.
    PyObject* stack[9] = {self, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]};
    return Ref::steal(PyObject_VectorcallMethod(N._event, stack, 9 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace qv::engine
