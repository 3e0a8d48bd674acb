/*
 * Talks to the embedding and completion servers over HTTP with JSON bodies. embed prefixes the
 * text, posts it, takes the vector out of the response and scales it to unit length. call
 * assembles the chat prompt from interned pieces, the context and the question, posts it with
 * n_predict from the configuration, and returns the stripped answer and a token count. post_json
 * releases the interpreter lock for the request itself and turns each failure into URLError,
 * HTTPError, TimeoutError or a JSON decoding error that names the URL.
 */
#include "model_client.hpp"

#include "config.hpp"
#include "core/http.hpp"
#include "core/json_text.hpp"
#include "core/neumaier.hpp"
#include "engine.hpp"
#include "module.hpp"
#include "py/mapping.hpp"
#include "py/names.hpp"
#include "text.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv::model_client {
namespace {

using py::N;
using py::Ref;

// Seconds, before timeout_scale multiplies them.
constexpr double kEmbedTimeout = 120.0;
constexpr double kCompletionTimeout = 600.0;

// ---- the request formats -----------------------------------------------------
//
// Embedding: {"content": "search_query: " + text}.
// Completion: {"prompt": P, "n_predict": n, "temperature": 0.0, "top_p": 1.0,
// "seed": 42, "cache_prompt": false}, where P is the system turn (the terse
// or the sentence instruction, then "\n\nCONTEXT:\n" + context when there is
// one), the user turn with the question, and the open assistant turn.

enum Piece { kSearchPrefix, kSystemTerse, kSystemSentence, kContextHead, kUserTurn, kAssistantTurn, kPieces };

constexpr const char* kPieceText[kPieces] = {
    "search_query: ",
    "<|start_header_id|>system<|end_header_id|>\n\n"
    "Answer with only the specific value, name, or number from the context. No sentence, no explanation.",
    "<|start_header_id|>system<|end_header_id|>\n\n"
    "Answer the question using only the context in one short sentence.",
    "\n\nCONTEXT:\n",
    "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n",
    "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
};

// The piece as an interned str, made on first use (borrowed; null with an error set).
PyObject* piece(Piece p) {
    // Cached for the life of the process and never released. A failed creation leaves the slot
    // null, so a later call tries again.
    static PyObject* made[kPieces] = {};
    if (!made[p])
        made[p] = PyUnicode_InternFromString(kPieceText[p]);
    return made[p];
}

// Appends the JSON literal of a str object.
void append_json(std::string& out, PyObject* s) {
    // Escapes from the str's native storage width, 1, 2 or 4 bytes per character, without first
    // encoding to UTF-8.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: core::append_json_string(out, PyUnicode_1BYTE_DATA(s), n); break;
    case PyUnicode_2BYTE_KIND: core::append_json_string(out, PyUnicode_2BYTE_DATA(s), n); break;
    default: core::append_json_string(out, PyUnicode_4BYTE_DATA(s), n); break;
    }
}

// Appends the JSON text of any value, as json.dumps writes it (TypeError for
// what it cannot serialise). Exact ints and strs take the short road.
int append_json_value(std::string& out, PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        append_json(out, v);
        return 0;
    }
    // An exact int prints as its decimal digits, as json.dumps would write it. bool is a subclass
    // and fails this exact check, so True goes through json.dumps and becomes true.
    if (PyLong_CheckExact(v)) {
        Ref text = Ref::steal(PyObject_Str(v));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!utf8)
            return -1;
        out += utf8;
        return 0;
    }
    // Floats, None, bools and int or str subclasses take this path, so their text matches
    // json.dumps.
    Ref text = py::call(S.json_dumps, v);
    if (!text)
        return -1;
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!utf8)
        return -1;
    out.append(utf8, static_cast<std::size_t>(len));
    return 0;
}

int require_str(PyObject* v, const char* what) {
    // Unlike the exact checks above, this accepts str subclasses too.
    if (PyUnicode_Check(v))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(v)->tp_name);
    return -1;
}

// The URL from the configuration as UTF-8.
int url_of(PyObject* cfg, PyObject* field, std::string& out) {
    Ref url = config::field(cfg, field);
    if (!url)
        return -1;
    if (!PyUnicode_Check(url.get())) {
        PyErr_Format(PyExc_TypeError, "%U must be a str URL, not %.200s", field, Py_TYPE(url.get())->tp_name);
        return -1;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(url.get(), &len);
    if (!utf8)
        return -1;
    // libcurl takes a C string: a NUL would cut the URL short.
    if (std::memchr(utf8, '\0', static_cast<std::size_t>(len))) {
        PyErr_Format(PyExc_ValueError, "%U can't contain a NUL character: %R", field, url.get());
        return -1;
    }
    // out holds the URL's UTF-8 bytes, non-ASCII included.
    out.assign(utf8, static_cast<std::size_t>(len));
    return 0;
}

// Tests run the time-out paths in fractions of a second through this knob.
double timeout_scale() {
    const char* s = std::getenv("QORVANE_TIMEOUT_SCALE");
    if (!s || !*s)
        return 1.0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // Only a whole-string, finite, positive number is used: 0.01 turns 600 s into 6 s, while abc,
    // 0, -1, inf or 2x leave the scale at 1.
    return (end && *end == '\0' && v > 0 && std::isfinite(v)) ? v : 1.0;
}

// The error classes a caller of an HTTP client already catches.
PyObject* urllib_error(const char* name) {
    // urllib.error is looked up on every failure; the classes are not cached.
    Ref mod = Ref::steal(PyImport_ImportModule("urllib.error"));
    return mod ? PyObject_GetAttrString(mod.get(), name) : nullptr;
}

void raise_url_error(PyObject* reason) {
    Ref cls = Ref::steal(urllib_error("URLError"));
    if (!cls)
        return;
    // The URLError instance is built from the reason and raised as that instance. If building it
    // fails, that error stays set instead.
    Ref exc = py::call(cls.get(), reason);
    if (exc)
        PyErr_SetObject(cls.get(), exc.get());
}

void raise_http_error(const std::string& url, const core::HttpResponse& r) {
    Ref cls = Ref::steal(urllib_error("HTTPError"));
    Ref io = cls ? Ref::steal(PyImport_ImportModule("io")) : Ref();
    Ref client = io ? Ref::steal(PyImport_ImportModule("http.client")) : Ref();
    Ref msg_cls = client ? Ref::steal(PyObject_GetAttrString(client.get(), "HTTPMessage")) : Ref();
    // The response headers go into an empty http.client.HTTPMessage, decoded as Latin-1 so every
    // byte maps to one character.
    Ref hdrs = msg_cls ? py::call(msg_cls.get()) : Ref();
    if (!hdrs)
        return;
    for (const auto& [name, value] : r.headers) {
        Ref k = Ref::steal(PyUnicode_DecodeLatin1(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
        Ref v = k ? Ref::steal(PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr))
                  : Ref();
        // The first failure ends the function with its own error set, and no HTTPError is raised.
        if (!v || PyObject_SetItem(hdrs.get(), k.get(), v.get()) < 0)
            return;
    }
    Ref body = Ref::steal(PyBytes_FromStringAndSize(r.body.data(), static_cast<Py_ssize_t>(r.body.size())));
    Ref bytes_io = body ? Ref::steal(PyObject_GetAttrString(io.get(), "BytesIO")) : Ref();
    Ref fp = bytes_io ? py::call(bytes_io.get(), body.get()) : Ref();
    Ref u = fp ? py::new_str(url.c_str()) : Ref();
    Ref code = u ? py::new_int(r.status) : Ref();
    // With the reason Not Found this reads Not Found (POST url); an empty reason gives HTTP status
    // (POST url).
    std::string why = (r.reason.empty() ? std::string("HTTP status") : r.reason) + " (POST " + url + ")";
    // The replace handler keeps invalid UTF-8 in the reason from turning the HTTP error into a
    // decoding error.
    Ref reason = code ? Ref::steal(PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()),
                                                        "replace"))
                      : Ref();
    if (!reason)
        return;
    // Arguments follow HTTPError's order (url, code, msg, hdrs, fp); fp lets a caller read the
    // error body.
    Ref exc = py::call(cls.get(), u.get(), code.get(), reason.get(), hdrs.get(), fp.get());
    if (exc)
        PyErr_SetObject(cls.get(), exc.get());
}

// Sends one request and parses the JSON answer; raises what a failure calls for.
Ref post_json(const std::string& url, std::string body, double timeout) {
    core::HttpRequest req;
    req.url = url;
    req.body = std::move(body);
    // For example, the 600 s completion limit with a scale of 0.01 gives 6 s.
    req.timeout_s = timeout * timeout_scale();
    core::HttpResponse resp;
    // Only the request runs without the lock; no Python object is touched inside it.
    Py_BEGIN_ALLOW_THREADS
    resp = core::http_post_json(req);
    Py_END_ALLOW_THREADS
    using O = core::HttpResponse::Outcome;
    switch (resp.outcome) {
    case O::ok:
        break;
    case O::no_memory:
        PyErr_NoMemory();
        return {};
    case O::timed_out:
        PyErr_Format(PyExc_TimeoutError, "%s", resp.error.c_str());
        return {};
    case O::refused:
        // With an OS error number, the reason is an OSError built from that number, its message
        // and the URL.
        if (resp.os_errno) {
            Ref reason = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iss", resp.os_errno,
                                                          std::strerror(resp.os_errno), url.c_str()));
            if (reason)
                raise_url_error(reason.get());
            return {};
        }
        // Without an error number, a refused connection is reported like any other failure: a
        // URLError carrying the client's error text.
        [[fallthrough]];
    default: {
        Ref reason = py::new_str(resp.error.c_str());
        if (reason)
            raise_url_error(reason.get());
        return {};
    }
    }
    // Any status outside 2xx, redirects included, raises HTTPError.
    if (resp.status < 200 || resp.status >= 300) {
        raise_http_error(url, resp);
        return {};
    }
    // json.loads is given bytes, so it detects the encoding itself.
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(resp.body.data(), static_cast<Py_ssize_t>(resp.body.size())));
    if (!raw)
        return {};
    Ref parsed = py::call(S.json_loads, raw.get());
    if (parsed)
        return parsed;
    // Name the URL in the decoding error, keeping its class and position.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising yields a real instance whose msg, doc and pos are read below;
    // json.JSONDecodeError has all three.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), tr = Ref::steal(tb);
    Ref msg = v ? Ref::steal(PyObject_GetAttrString(v.get(), "msg")) : Ref();
    Ref doc = msg ? Ref::steal(PyObject_GetAttrString(v.get(), "doc")) : Ref();
    Ref pos = doc ? Ref::steal(PyObject_GetAttrString(v.get(), "pos")) : Ref();
    // An error without those attributes, such as MemoryError, is restored unchanged.
    if (!pos) {
        PyErr_Clear();
        PyErr_Restore(t.release(), v.release(), tr.release());
        return {};
    }
    Ref full = Ref::steal(PyUnicode_FromFormat("%U in the response of POST %s", msg.get(), url.c_str()));
    // The same class is rebuilt with the longer message; JSONDecodeError computes line and column
    // again from doc and pos.
    Ref exc = full ? py::call(t.get(), full.get(), doc.get(), pos.get()) : Ref();
    if (exc)
        PyErr_SetObject(t.get(), exc.get());
    return {};
}

bool is_nonempty_list_starting_with(PyObject* v, bool (*pred)(PyObject*)) {
    return PyList_Check(v) && PyList_GET_SIZE(v) > 0 && pred(PyList_GET_ITEM(v, 0));
}
bool is_dict(PyObject* o) { return PyDict_Check(o); }
bool is_list(PyObject* o) { return PyList_Check(o); }

// The vector inside an embedding response (see the accepted shapes above).
Ref extract_vector(PyObject* r) {
    // Accepted shapes are {"embedding": v} or a bare v, where v may itself be [{"embedding": w},
    // ...] or [[...], ...]; only the first element is used. For example, {"embedding": [[0.1,
    // 0.2]]} gives [0.1, 0.2].
    Ref v = PyDict_Check(r) ? py::item(r, N.embedding) : Ref::borrow(r);
    if (!v)
        return {};
    if (is_nonempty_list_starting_with(v.get(), is_dict)) {
        // If the first dict has no embedding key, the item error ends the extraction.
        v = py::item(PyList_GET_ITEM(v.get(), 0), N.embedding);
        if (!v)
            return {};
    }
    if (is_nonempty_list_starting_with(v.get(), is_list))
        v = Ref::borrow(PyList_GET_ITEM(v.get(), 0));
    return v;
}

// [float(x) for x in v] scaled to unit length (a zero vector stays as it is).
Ref unit_vector(PyObject* v) {
    Ref it = Ref::steal(PyObject_GetIter(v));
    if (!it)
        return {};
    std::vector<double> xs;
    // PyIter_Next returns null at the end and on error alike; the PyErr_Occurred check after the
    // loop tells them apart.
    while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
        double d;
        if (PyFloat_CheckExact(x.get())) {
            d = PyFloat_AS_DOUBLE(x.get());
        } else {
            // Anything float() accepts is taken, so ints and numeric strings convert too.
            Ref f = Ref::steal(PyNumber_Float(x.get()));
            if (!f)
                return {};
            d = PyFloat_AS_DOUBLE(f.get());
        }
        xs.push_back(d);
    }
    if (PyErr_Occurred())
        return {};
    // Squares are summed, then one square root is taken: [3, 4] sums to 25, has norm 5 and becomes
    // [0.6, 0.8].
    core::Neumaier acc;
    for (double x : xs)
        acc.add(x * x);
    double norm = std::sqrt(acc.result());
    // A norm of 1 leaves a zero vector unchanged instead of dividing by zero; an empty vector
    // gives an empty list.
    if (norm == 0.0)
        norm = 1.0;
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(xs.size())));
    if (!out)
        return {};
    for (std::size_t i = 0; i < xs.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(xs[i] / norm);
        if (!f)
            return {};
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}


}  // namespace

Ref embed(PyObject* self, PyObject* text) {
    // The type check comes first, so a non-str text fails before the configuration is read or any
    // request is sent.
    if (require_str(text, "the text to embed") < 0)
        return {};
    Ref cfg = engine::cfg(self);
    std::string url;
    if (!cfg || url_of(cfg.get(), N.embedding_url, url) < 0)
        return {};
    PyObject* prefix = piece(kSearchPrefix);
    Ref content = prefix ? text::concat(prefix, text) : Ref();
    if (!content)
        return {};
    // The body is written by hand as {"content": ...} around the JSON literal of the prefixed
    // text.
    std::string body = "{\"content\": ";
    append_json(body, content.get());
    body += "}";
    Ref r = post_json(url, std::move(body), kEmbedTimeout);
    Ref v = r ? extract_vector(r.get()) : Ref();
    return v ? unit_vector(v.get()) : Ref();
}

int call(PyObject* self, PyObject* context, PyObject* question, Ref& answer, Ref& tokens) {
    Ref cfg = engine::cfg(self);
    if (!cfg)
        return -1;
    // The configuration is read on each call, so a change to terse, n_predict or the URL takes
    // effect on the next call.
    const int terse = config::flag(cfg.get(), N.terse);
    if (terse < 0)
        return -1;
    // A false context such as an empty string or None drops the context block; only a true context
    // has to be a str.
    const int has_context = PyObject_IsTrue(context);
    if (has_context < 0)
        return -1;
    if (has_context && require_str(context, "context") < 0)
        return -1;
    if (require_str(question, "question") < 0)
        return -1;
    Ref n_predict = config::field(cfg.get(), N.n_predict);
    std::string url;
    if (!n_predict || url_of(cfg.get(), N.completion_url, url) < 0)
        return -1;

    // The prompt: system turn (with the context block when there is one),
    // user turn, open assistant turn, joined in one step.
    PyObject* sys = piece(terse ? kSystemTerse : kSystemSentence);
    PyObject* head = piece(kContextHead);
    PyObject* user = piece(kUserTurn);
    PyObject* open = piece(kAssistantTurn);
    if (!sys || !head || !user || !open)
        return -1;
    // With a context, the join gives the system turn, the context head, the context, the user
    // turn, the question and the open assistant turn. Without one, the context head is left out
    // too.
    Ref parts = has_context ? py::tuple_of(sys, head, context, user, question, open)
                            : py::tuple_of(sys, user, question, open);
    Ref prompt = parts ? Ref::steal(PyUnicode_Join(N.empty, parts.get())) : Ref();
    if (!prompt)
        return -1;
    std::string body = "{\"prompt\": ";
    append_json(body, prompt.get());
    body += ", \"n_predict\": ";
    // n_predict is written as JSON: 64 becomes 64. A value json.dumps refuses raises TypeError,
    // and no request is sent.
    if (append_json_value(body, n_predict.get()) < 0)
        return -1;
    // The sampling settings are the same fixed text on every request.
    body += ", \"temperature\": 0.0, \"top_p\": 1.0, \"seed\": 42, \"cache_prompt\": false}";

    Ref r = post_json(url, std::move(body), kCompletionTimeout);
    if (!r)
        return -1;
    // A missing, None or otherwise false timings becomes an empty dict, so the prompt_n lookup
    // below always has a mapping.
    Ref empty_map = Ref::steal(PyDict_New());
    Ref timings = empty_map ? py::get(r.get(), N.timings, Py_None) : Ref();
    if (!timings)
        return -1;
    const int t_true = PyObject_IsTrue(timings.get());
    if (t_true < 0)
        return -1;
    if (!t_true)
        timings = std::move(empty_map);
    // A missing content gives an empty answer rather than an error.
    Ref content = py::get(r.get(), N.content, N.empty);
    Ref stripped = content ? py::call_method(content.get(), N.strip) : Ref();
    if (!stripped)
        return -1;
    // tokens_evaluated when present, else timings' prompt_n, else 0; any
    // false value counts 0.
    Ref zero = py::new_int(0);
    // {"tokens_evaluated": 12} gives 12, and {"timings": {"prompt_n": 7}} alone gives 7. A
    // tokens_evaluated of 0 or None gives 0 without looking at prompt_n.
    Ref fallback = zero ? py::get(timings.get(), N.prompt_n, zero.get()) : Ref();
    Ref taken = fallback ? py::get(r.get(), N.tokens_evaluated, fallback.get()) : Ref();
    if (!taken)
        return -1;
    const int nonzero = PyObject_IsTrue(taken.get());
    if (nonzero < 0)
        return -1;
    // PyNumber_Long truncates a float, so 12.0 becomes 12.
    Ref count = nonzero ? Ref::steal(PyNumber_Long(taken.get())) : std::move(zero);
    if (!count)
        return -1;
    // The outputs are set only after every step succeeded, so a -1 return leaves answer and tokens
    // as they were.
    answer = std::move(stripped);
    tokens = std::move(count);
    return 0;
}

PyObject* embed_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"text", nullptr};
    PyObject* text;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_embed", const_cast<char**>(kwlist), &text))
        return nullptr;
    return embed(self, text).release();
}

PyObject* call_py(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"context", "question", nullptr};
    PyObject *context, *question;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_call", const_cast<char**>(kwlist), &context, &question))
        return nullptr;
    Ref answer, tokens;
    if (call(self, context, question, answer, tokens) < 0)
        return nullptr;
    // The Python-level result is the pair (answer, tokens).
    return py::tuple_of(answer.get(), tokens.get()).release();
}

}  // namespace qv::model_client
