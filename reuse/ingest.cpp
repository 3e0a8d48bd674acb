/*
 * Splits a text into chunks and embeds each one through the engine's _embed, so overrides apply.
 * It then stores {"chunks", "emb", "hash"} under doc_id in the store's docs and returns the chunk
 * count. Chunking prefers paragraphs, falls back to lines, and finally uses the whole text.
 */
#include "ingest.hpp"

#include "engine.hpp"
#include "py/names.hpp"
#include "text.hpp"

namespace qv::ingest {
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
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (Ref piece = Ref::steal(PyIter_Next(it.get()))) {
        Ref s = py::call_method(piece.get(), N.strip);
        if (!s)
            return {};
        // A piece that strips to the empty string is false and dropped, so a piece of only spaces
        // never becomes a chunk.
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
    // Only two or more paragraphs count. A single paragraph is split again by lines, so one
    // paragraph of three lines becomes three chunks.
    if (PyList_GET_SIZE(chunks.get()) >= 2)
        return chunks;
    chunks = stripped_pieces(text, N.nl);
    if (!chunks)
        return {};
    // When no line has content, the raw text itself, unstripped, becomes the only chunk. The list
    // is therefore never empty, and every ingest embeds at least once.
    if (PyList_GET_SIZE(chunks.get()) == 0 && PyList_Append(chunks.get(), text) < 0)
        return {};
    return chunks;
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
    // The slots start null and each one is filled below before the list is stored; an early return
    // just drops the partly filled list.
    Ref embs = Ref::steal(PyList_New(n));
    if (!embs)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref v = engine::call_embed(self, PyList_GET_ITEM(chunks.get(), i));
        if (!v)
            return nullptr;
        PyList_SET_ITEM(embs.get(), i, v.release());
    }
    // The hash covers the full original text, not the chunks.
    Ref hash = text::sha(text);
    Ref rec = hash ? Ref::steal(PyDict_New()) : Ref();
    if (!rec || PyDict_SetItem(rec.get(), N.chunks, chunks.get()) < 0 ||
        PyDict_SetItem(rec.get(), N.emb, embs.get()) < 0 || PyDict_SetItem(rec.get(), N.hash, hash.get()) < 0)
        return nullptr;
    // One assignment, after every embedding succeeded.
    Ref docs = engine::store_member(self, N.docs);
    if (!docs || PyObject_SetItem(docs.get(), doc_id, rec.get()) < 0)
        return nullptr;
    // The count of chunks stored, at least 1.
    return PyLong_FromSsize_t(n);
}

}  // namespace qv::ingest
