/*
 * Builds the three key strings of memory. Exact and gateway keys hash the normalised question, so
 * questions that normalise alike share a key. The semantic key hashes the entry's question as it
 * was stored.
 */
#include "keys.hpp"

#include "py/names.hpp"
#include "text.hpp"

namespace qv::keys {

using py::N;
using py::Ref;

namespace {

// _sha(_norm(text))
Ref digest_of_normal_form(PyObject* text) {
    Ref normed = text::norm(text);
    return normed ? text::sha(normed.get()) : Ref();
}

}  // namespace

Ref exact(PyObject* ctx_hash, PyObject* question) {
    Ref digest = digest_of_normal_form(question);
    // PyNumber_Add concatenates here, so ctx_hash must be a str for the key to be one.
    Ref head = digest ? Ref::steal(PyNumber_Add(ctx_hash, N.pipe)) : Ref();
    return head ? Ref::steal(PyNumber_Add(head.get(), digest.get())) : Ref();
}

Ref gateway(PyObject* prompt) {
    Ref digest = digest_of_normal_form(prompt);
    return digest ? text::concat(N.gw_prefix, digest.get()) : Ref();
}

Ref semantic(PyObject* doc_id, PyObject* entry_question) {
    Ref digest = text::sha(entry_question);
    // A null doc_id becomes N.empty, so the key then starts with the separator.
    Ref head = digest ? Ref::steal(PyNumber_Add(doc_id ? doc_id : N.empty, N.sem_sep)) : Ref();
    return head ? Ref::steal(PyNumber_Add(head.get(), digest.get())) : Ref();
}

}  // namespace qv::keys
