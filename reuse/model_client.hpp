// The engine's only contact with the language model: _embed and _call, one
// blocking HTTP POST each (core/http.hpp), the interpreter lock released
// while the request runs. The request formats, the embedding prefix and the
// prompt template included, are defined in model_client.cpp alone.
#pragma once
#include "py/ref.hpp"

namespace qv::model_client {

// _embed(text): the embedding of text, scaled to unit length.
py::Ref embed(PyObject* self, PyObject* text);
// _call(context, question): the answer (stripped) and the prompt-token count.
int call(PyObject* self, PyObject* context, PyObject* question, py::Ref& answer, py::Ref& tokens);

// The methods as bound on ReuseEngine.
PyObject* embed_py(PyObject* self, PyObject* args, PyObject* kw);
PyObject* call_py(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace qv::model_client
