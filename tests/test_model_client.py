"""The engine's model-server client: ``_embed(text)`` and ``_call(context, question)``.

Every test runs against the in-process fake model server (``model_server``
fixture).  Request bodies are compared byte for byte with what ``json.dumps``
writes for the same members; response handling is driven by overrides that
hand the engine exact JSON documents.
"""

import copy
import gc
import json
import sys
import threading
import time
import urllib.error

import pytest

from fake_model_server import EMBED_SHAPES
from reference import CONTEXT_HEAD, PREFIX, prompt as prompt_of, unit


def embedding_body(text):
    return json.dumps({"content": PREFIX + text}).encode()


def completion_body(prompt, n_predict=24):
    return json.dumps({"prompt": prompt, "n_predict": n_predict, "temperature": 0.0,
                       "top_p": 1.0, "seed": 42, "cache_prompt": False}).encode()


def bits(vec):
    """Floats as hex strings: equal lists are bit-identical (signed zeros included)."""
    return [float.hex(x) for x in vec]


def state_of(eng):
    return copy.deepcopy((eng.stats, eng.docs, eng.exact_mem, list(eng.sem_mem), eng.corrections))


@pytest.fixture
def eng(model_server):
    return model_server.engine()


@pytest.fixture
def fixed_answers(model_server):
    """Answers that do not depend on the request, so any text (lone surrogates too) is served."""
    model_server.embedding_override = lambda req: {"embedding": [3, 4]}
    model_server.completion_override = lambda req: {"content": "ok", "tokens_evaluated": 1}
    return model_server


def respond(model_server, path, payload):
    """Make `path` answer with exactly the JSON document of `payload`."""
    raw = json.dumps(payload).encode()
    override = lambda req: raw  # noqa: E731
    if path == "/embedding":
        model_server.embedding_override = override
    else:
        model_server.completion_override = override


# ------------------------------------------------------------ request bodies

TEXTS = [
    pytest.param("What is the capital of France?", id="ascii"),
    pytest.param("", id="empty"),
    pytest.param("café Straße 中文", id="bmp-non-ascii"),
    pytest.param("smile \U0001F600 and \U0010FFFF", id="astral"),
    pytest.param("\x00\x01\x08\t\n\x0b\x0c\r\x1b\x1f\x7f", id="control"),
    pytest.param('say "hi" \\ back\\slash / slash \'single\'', id="quotes-backslashes"),
    pytest.param("lone \ud800 high, \udfff low, \ud83d\ude00 pair of code points", id="lone-surrogates"),
    pytest.param("\x80\u00a0\u2028\u2029\ufeff\uffff", id="odd-bmp"),
    pytest.param("naïve café ÿ\xa0\x7f", id="latin-1"),
    pytest.param("\U0001F600\x00\x7f\ud800 é \\ \"", id="astral-with-escapes-and-surrogate"),
    pytest.param("  leading and trailing blanks  \n", id="untrimmed"),
    pytest.param("long " * 20000, id="long-100k"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_embed_body_is_json_dumps_of_prefixed_text(fixed_answers, text):
    eng = fixed_answers.engine()
    eng._embed(text)
    (req,) = fixed_answers.requests
    assert (req.method, req.path) == ("POST", "/embedding")
    assert req.body == embedding_body(text)


@pytest.mark.parametrize("text", TEXTS)
def test_call_body_carries_question_and_context_unescaped_by_hand(fixed_answers, text):
    eng = fixed_answers.engine()
    eng._call(text + " ctx", text)
    (req,) = fixed_answers.requests
    assert (req.method, req.path) == ("POST", "/completion")
    assert req.body == completion_body(prompt_of(text + " ctx", text))


@pytest.mark.parametrize("context, has_block", [
    (None, False),
    ("", False),
    (0, False),          # false values give no context block, whatever their type
    ([], False),
    (b"", False),
    ("Paris is the capital of France.", True),
    ("line one\n\nline two\n", True),
    (" ", True),
])
@pytest.mark.parametrize("terse", [True, False, 1, 0, "", "yes", None])
def test_prompt_template(fixed_answers, context, has_block, terse):
    eng = fixed_answers.engine(terse=terse)
    eng._call(context, "Which city?")
    (req,) = fixed_answers.requests
    expected = prompt_of(context if has_block else None, "Which city?", terse=bool(terse))
    assert req.body == completion_body(expected)
    assert (CONTEXT_HEAD in req.prompt) == has_block


class _IntLike(int):
    pass


@pytest.mark.parametrize("n_predict", [
    24, 0, -1, 10**30, None, 24.5, 1e100, float("inf"), float("nan"), True, False,
    "24", [1, 2], {"k": "é", "n": [None]}, (3, 4), _IntLike(7),
], ids=repr)
def test_n_predict_written_as_json_dumps_writes_it(fixed_answers, n_predict):
    eng = fixed_answers.engine(n_predict=n_predict)
    eng._call("ctx", "q")
    (req,) = fixed_answers.requests
    assert req.body == completion_body(prompt_of("ctx", "q"), n_predict)


@pytest.mark.parametrize("n_predict", [object(), {1, 2}, {"k": object()}, {(1, 2): 3}, b"24"],
                         ids=repr)
def test_unserialisable_n_predict_fails_before_sending(fixed_answers, n_predict):
    eng = fixed_answers.engine(n_predict=n_predict)
    with pytest.raises(TypeError):
        eng._call("ctx", "q")
    assert fixed_answers.requests == []


@pytest.mark.parametrize("method, size", [
    ("_embed", 10), ("_embed", 200_000), ("_call", 10), ("_call", 200_000),
])
def test_only_content_type_host_and_length_headers(fixed_answers, method, size):
    eng = fixed_answers.engine()
    text = "x" * size
    if method == "_embed":
        eng._embed(text)
    else:
        eng._call(None, text)
    (req,) = fixed_answers.requests
    headers = {k.lower(): v for k, v in req.headers.items()}
    assert headers == {
        "host": f"127.0.0.1:{fixed_answers.port}",
        "content-type": "application/json",
        "content-length": str(len(req.body)),
    }


def test_host_name_url(fixed_answers):
    eng = fixed_answers.engine(embedding_url=f"http://localhost:{fixed_answers.port}/embedding")
    assert eng._embed("t") == [0.6, 0.8]
    (req,) = fixed_answers.requests
    assert req.headers.get("Host") == f"localhost:{fixed_answers.port}"


def test_urls_are_read_from_cfg_at_each_call(fixed_answers, refused_url):
    eng = fixed_answers.engine()
    eng._embed("a")
    eng.cfg.embedding_url = fixed_answers.embedding_url + "?second"
    eng.cfg.completion_url = fixed_answers.completion_url + "?third"
    eng._embed("b")
    eng._call(None, "c")
    assert [r.path for r in fixed_answers.requests] == ["/embedding", "/embedding?second",
                                                        "/completion?third"]
    eng.cfg.embedding_url = refused_url + "/embedding"
    with pytest.raises(urllib.error.URLError):
        eng._embed("d")
    assert len(fixed_answers.requests) == 3


# --------------------------------------------------------- embedding vectors

@pytest.mark.parametrize("strings", [False, True, "mixed"])
@pytest.mark.parametrize("shape", EMBED_SHAPES)
def test_every_response_shape_gives_the_normalised_first_vector(model_server, shape, strings):
    vec = [0.25, -1.5, 3.0, 1e-3, 7.0, -0.0, 2.5]
    model_server.vectors["t"] = vec
    model_server.embed_shape = shape
    model_server.embed_strings = strings
    out = model_server.engine()._embed("t")
    assert type(out) is list and all(type(x) is float for x in out)
    assert bits(out) == bits(unit(vec))


@pytest.mark.parametrize("response, expected", [
    ({"embedding": [3, 4]}, [0.6, 0.8]),
    ([{"embedding": [[3, 4]]}], [0.6, 0.8]),
    ({"embedding": [[3, 4], [5, 6]]}, [0.6, 0.8]),                  # only the first vector
    ([{"embedding": [3, 4]}, {"embedding": [0, 1]}], [0.6, 0.8]),
    ({"embedding": [{"embedding": [3, 4]}]}, [0.6, 0.8]),
    ([[3, 4]], [0.6, 0.8]),
    ({"embedding": ["3", "4"]}, [0.6, 0.8]),
    ({"embedding": [" 3 ", "4e0"]}, [0.6, 0.8]),
    ({"embedding": [0, 0, 0]}, [0.0, 0.0, 0.0]),                    # zero vector unscaled
    ({"embedding": [0.0, -0.0]}, [0.0, -0.0]),
    ({"embedding": [1e-200, -1e-200]}, [1e-200, -1e-200]),          # squares underflow: unscaled
    ({"embedding": [1e200, 1e200]}, [0.0, 0.0]),                    # squares overflow
    ({"embedding": []}, []),
    ([], []),
    ([{"embedding": []}], []),
    ({"embedding": [5]}, [1.0]),
    ({"embedding": [float("inf"), 1]}, unit([float("inf"), 1])),   # [nan, 0.0], as Python divides
    ({"embedding": [-2.5]}, [-1.0]),
    ({"embedding": [1, 2, 3], "model": "m", "usage": {}}, unit([1, 2, 3])),
], ids=lambda v: json.dumps(v)[:40])
def test_vector_extraction_and_normalisation(model_server, response, expected):
    respond(model_server, "/embedding", response)
    out = model_server.engine()._embed("x")
    assert bits(out) == bits(expected)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_normalisation_is_bit_exact_for_long_vectors(model_server, seed):
    import random

    rng = random.Random(seed)
    vec = [rng.uniform(-1, 1) * 10 ** rng.randint(-4, 4) for _ in range(768)]
    respond(model_server, "/embedding", {"embedding": vec})
    out = model_server.engine()._embed("x")
    assert bits(out) == bits(unit(vec))


def test_embed_returns_a_new_list_each_time(model_server, eng):
    model_server.vectors["t"] = [3, 4]
    a, b = eng._embed("t"), eng._embed("t")
    assert a == b and a is not b


# ------------------------------------------------------------- completions

@pytest.mark.parametrize("response, expected", [
    ({"content": "  Paris \n", "tokens_evaluated": 57}, ("Paris", 57)),
    ({"content": "x", "timings": {"prompt_n": 12}}, ("x", 12)),
    ({"tokens_evaluated": 0, "timings": {"prompt_n": 12}}, ("", 0)),
    ({"tokens_evaluated": None, "timings": {"prompt_n": 12}}, ("", 0)),
    ({"tokens_evaluated": False, "timings": {"prompt_n": 12}}, ("", 0)),
    ({"tokens_evaluated": "", "timings": {"prompt_n": 12}}, ("", 0)),
    ({"tokens_evaluated": [], "timings": {"prompt_n": 12}}, ("", 0)),
    ({}, ("", 0)),
    ({"tokens_evaluated": "12"}, ("", 12)),
    ({"tokens_evaluated": " 12 "}, ("", 12)),
    ({"tokens_evaluated": 12.7}, ("", 12)),
    ({"tokens_evaluated": -3.9}, ("", -3)),
    ({"tokens_evaluated": True}, ("", 1)),
    ({"tokens_evaluated": 10**30}, ("", 10**30)),
    ({"timings": None}, ("", 0)),
    ({"timings": {}}, ("", 0)),
    ({"timings": 0, "tokens_evaluated": 4}, ("", 4)),               # false timings count as {}
    ({"timings": "", "tokens_evaluated": 4}, ("", 4)),
    ({"timings": [], "tokens_evaluated": 4}, ("", 4)),
    ({"timings": {"prompt_n": None}}, ("", 0)),
    ({"timings": {"prompt_n": "7"}}, ("", 7)),
    ({"timings": {"prompt_n": 7.9}}, ("", 7)),
    ({"timings": {"prompt_n": 7}, "tokens_evaluated": 9}, ("", 9)),
    ({"content": ""}, ("", 0)),
    ({"content": "\t\r\n\x0b\x0c a b \n"}, ("a b", 0)),
    ({"content": "\u2003Paris\u3000\u00a0"}, ("Paris", 0)),
    ({"content": "\x1cA\x1f\x85"}, ("A", 0)),
    ({"content": "中文 😀", "stop": True, "extra": [1]}, ("中文 😀", 0)),
], ids=lambda v: json.dumps(v, ensure_ascii=True)[:50])
def test_completion_answer_and_token_count(model_server, eng, response, expected):
    respond(model_server, "/completion", response)
    out = eng._call("ctx", "q")
    assert type(out) is tuple and len(out) == 2
    assert type(out[0]) is str and type(out[1]) is int
    assert out == expected


@pytest.mark.parametrize("response, exc", [
    ([], AttributeError),                                   # response not an object
    ([{"content": "x"}], AttributeError),
    ("abc", AttributeError),
    (5, AttributeError),
    (None, AttributeError),
    (True, AttributeError),
    ({"content": None}, AttributeError),
    ({"content": 5}, AttributeError),
    ({"content": ["a"]}, AttributeError),
    ({"content": {"text": "a"}}, AttributeError),
    ({"timings": 5, "tokens_evaluated": 3}, AttributeError),   # true non-object timings
    ({"timings": "x", "tokens_evaluated": 3}, AttributeError),
    ({"timings": [1]}, AttributeError),
    ({"timings": True}, AttributeError),
    ({"tokens_evaluated": "abc"}, ValueError),
    ({"tokens_evaluated": "12.5"}, ValueError),
    ({"tokens_evaluated": float("nan")}, ValueError),
    ({"tokens_evaluated": [1]}, TypeError),
    ({"tokens_evaluated": {"n": 1}}, TypeError),
    ({"timings": {"prompt_n": "abc"}}, ValueError),
], ids=lambda v: json.dumps(v)[:40] if not isinstance(v, type) else v.__name__)
def test_completion_response_failures(model_server, eng, response, exc):
    respond(model_server, "/completion", response)
    with pytest.raises(exc):
        eng._call("ctx", "q")
    assert len(model_server.requests) == 1


@pytest.mark.parametrize("response, exc", [
    ({"vector": [1, 2]}, KeyError),
    ([{"index": 0}], KeyError),
    ({"embedding": 5}, TypeError),
    ({"embedding": None}, TypeError),
    ({"embedding": [1, None]}, TypeError),
    ({"embedding": [1, {}]}, TypeError),
    ({"embedding": [1, [2]]}, TypeError),
    ({"embedding": [[[1, 2]]]}, TypeError),
    ({"embedding": [1, "abc"]}, ValueError),
    ({"embedding": ["1,5"]}, ValueError),
    (5, TypeError),
    (None, TypeError),
    (True, TypeError),
    ("abc", (TypeError, ValueError)),
], ids=lambda v: json.dumps(v)[:40] if not isinstance(v, (type, tuple)) else str(v))
def test_embedding_response_failures(model_server, eng, response, exc):
    respond(model_server, "/embedding", response)
    with pytest.raises(exc):
        eng._embed("x")
    assert len(model_server.requests) == 1


# -------------------------------------------------------- transport failures

ENDPOINTS = [
    pytest.param("/embedding", lambda e: e._embed("text"), id="embed"),
    pytest.param("/completion", lambda e: e._call("ctx", "q"), id="call"),
]


@pytest.fixture
def busy_engine(model_server):
    """An engine with something in every memory and counter."""
    eng = model_server.engine()
    eng.ingest("doc", "Paris is the capital of France. Berlin is the capital of Germany.")
    eng.ask("What is the capital of France?", doc_id="doc")
    eng.ask("What is the capital of France?", doc_id="doc")
    eng.correct("the capital is Lyon", "Paris")
    model_server.clear_requests()
    return eng


@pytest.mark.parametrize("path, run", ENDPOINTS)
@pytest.mark.parametrize("status, body", [
    (300, None), (400, b"bad request"), (404, b"gone"), (500, None), (503, {"error": "busy"}),
])
def test_http_status_errors(model_server, busy_engine, path, run, status, body):
    model_server.set_status(status, body=body, path=path)
    before = state_of(busy_engine)
    with pytest.raises(urllib.error.HTTPError) as info:
        run(busy_engine)
    err = info.value
    assert err.code == status
    assert err.url == model_server.url + path
    if body is None:
        body = {"error": {"code": status, "message": f"simulated failure {status}",
                          "type": "server_error"}}
    expected = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
    assert err.read() == expected
    assert err.headers["Content-Type"] == "application/json; charset=utf-8"
    assert state_of(busy_engine) == before
    assert len(model_server.requests) == 1                      # no retry


@pytest.mark.parametrize("path, run", ENDPOINTS)
@pytest.mark.parametrize("raw", [b"not json", b"", b"   ", b'{"embedding": [1,', b"{'a': 1}",
                                 b'{"a": 1} trailing'])
def test_invalid_json_names_the_url(model_server, busy_engine, path, run, raw):
    model_server.set_raw_body(raw, path=path)
    before = state_of(busy_engine)
    with pytest.raises(json.JSONDecodeError) as info:
        run(busy_engine)
    err = info.value
    assert model_server.url + path in str(err)
    with pytest.raises(json.JSONDecodeError) as plain:
        json.loads(raw)
    assert (err.doc, err.pos, err.lineno, err.colno) == (plain.value.doc, plain.value.pos,
                                                          plain.value.lineno, plain.value.colno)
    assert state_of(busy_engine) == before


@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_undecodable_body_is_a_value_error(model_server, eng, path, run):
    model_server.set_raw_body(b"\xff\xfe\xfa", path=path)
    with pytest.raises(ValueError):
        run(eng)


@pytest.mark.parametrize("path, run", ENDPOINTS)
@pytest.mark.parametrize("mode", ["mid_body", "no_response"])
def test_broken_connection_is_a_url_error(model_server, busy_engine, path, run, mode):
    model_server.set_reset(path=path, mode=mode)
    before = state_of(busy_engine)
    with pytest.raises(urllib.error.URLError):
        run(busy_engine)
    assert state_of(busy_engine) == before
    assert len(model_server.requests) == 1


@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_refused_connection_is_a_url_error_naming_the_url(model_server, busy_engine, refused_url,
                                                           path, run):
    busy_engine.cfg.embedding_url = refused_url + "/embedding"
    busy_engine.cfg.completion_url = refused_url + "/completion"
    before = state_of(busy_engine)
    with pytest.raises(urllib.error.URLError) as info:
        run(busy_engine)
    reason = info.value.reason
    assert isinstance(reason, OSError)
    assert refused_url + path in str(reason)
    assert state_of(busy_engine) == before


@pytest.mark.parametrize("path, run", ENDPOINTS)
@pytest.mark.parametrize("lines, why", [
    (("{n}", "7"), "two different Content-Length values"),
    (("7", "{n}"), "two different Content-Length values"),
    (("{n}, 7",), "two different Content-Length values"),
    (("99999999999999999999999",), "Content-Length too large"),
    (("{n}", "99999999999999999999999"), "Content-Length too large"),
])
def test_conflicting_or_huge_content_length_is_refused(model_server, busy_engine, path, run,
                                                       lines, why):
    model_server.set_content_length(*lines, path=path)
    before = state_of(busy_engine)
    with pytest.raises(urllib.error.URLError) as info:
        run(busy_engine)
    assert model_server.url + path in str(info.value.reason)
    assert why in str(info.value.reason)
    assert state_of(busy_engine) == before


@pytest.mark.parametrize("path, run", ENDPOINTS)
@pytest.mark.parametrize("lines", [("{n}", "{n}"), ("{n}, {n}",), ("{n} ,{n}", "{n}")])
def test_repeated_equal_content_length_is_one_length(model_server, eng, path, run, lines):
    model_server.set_content_length(*lines, path=path)
    model_server.vectors["text"] = [3, 4]
    model_server.completion_override = {"content": " y ", "tokens_evaluated": 2}
    assert run(eng) == ([0.6, 0.8] if path == "/embedding" else ("y", 2))


@pytest.mark.parametrize("field, run", [
    ("embedding_url", lambda e: e._embed("text")),
    ("completion_url", lambda e: e._call("ctx", "q")),
    ("embedding_url", lambda e: e.ask("q", context="c")),
    ("completion_url", lambda e: e.ask("q", context="c")),
])
@pytest.mark.parametrize("tail", ["\x00", "\x00/evil", "?x=\x00"])
def test_nul_in_a_url_is_refused_before_any_request(model_server, field, run, tail):
    eng = model_server.engine()
    url = getattr(eng.cfg, field) + tail
    setattr(eng.cfg, field, url)
    with pytest.raises(ValueError, match="NUL") as info:
        run(eng)
    assert field in str(info.value) and repr(url) in str(info.value)
    assert not [r for r in model_server.requests if field.startswith(r.path.strip("/")[:5])]


@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_huge_response_is_read_whole(model_server, eng, path, run):
    model_server.set_huge(8, path=path)
    model_server.vectors["text"] = [3, 4]
    model_server.completion_override = {"content": " big ", "tokens_evaluated": 5}
    assert run(eng) == ([0.6, 0.8] if path == "/embedding" else ("big", 5))


@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_any_2xx_status_is_success(model_server, eng, path, run):
    payload = {"embedding": [3, 4]} if path == "/embedding" else {"content": " y ",
                                                                  "tokens_evaluated": 2}
    model_server.set_status(201, body=payload, path=path)
    assert run(eng) == ([0.6, 0.8] if path == "/embedding" else ("y", 2))


def test_time_outs_scale_and_differ_per_endpoint(model_server, eng, monkeypatch):
    # Scaled time-outs: 0.48 s for embeddings, 2.4 s for completions; the
    # server holds each request 1.2 s and then answers.
    monkeypatch.setenv("QORVANE_TIMEOUT_SCALE", "0.004")
    model_server.set_delay(1.2)
    model_server.answers["q"] = "late"
    before = state_of(eng)
    with pytest.raises(TimeoutError):
        eng._embed("x")
    assert eng._call(None, "q")[0] == "late"
    assert state_of(eng) == before


@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_time_out_is_a_timeout_error(model_server, busy_engine, monkeypatch, path, run):
    monkeypatch.setenv("QORVANE_TIMEOUT_SCALE", "0.001")
    model_server.set_delay(60, path=path)
    before = state_of(busy_engine)
    with pytest.raises(TimeoutError):
        run(busy_engine)
    model_server.release()
    assert state_of(busy_engine) == before


def test_successful_calls_count_nothing(model_server, busy_engine):
    before = state_of(busy_engine)
    busy_engine._embed("some text")
    busy_engine._call("ctx", "q")
    busy_engine._call(None, "q")
    assert state_of(busy_engine) == before


# ------------------------------------------------------ argument type errors

@pytest.mark.parametrize("method, args", [
    ("_embed", (None,)),
    ("_embed", (b"text",)),
    ("_embed", (5,)),
    ("_embed", (["a"],)),
    ("_call", (None, None)),
    ("_call", ("ctx", b"q")),
    ("_call", ("ctx", 7)),
    ("_call", (b"ctx", "q")),
    ("_call", (["ctx"], "q")),
    ("_call", (1, "q")),
    ("_call", (0, None)),
])
def test_non_str_arguments_fail_before_sending(model_server, busy_engine, method, args):
    before = state_of(busy_engine)
    with pytest.raises(TypeError):
        getattr(busy_engine, method)(*args)
    assert model_server.requests == []
    assert state_of(busy_engine) == before


def test_str_subclass_is_sent_like_its_str(fixed_answers):
    class S(str):
        def __str__(self):
            return "other"

    eng = fixed_answers.engine()
    eng._embed(S("t"))
    eng._call(S("c"), S("q"))
    assert [r.body for r in fixed_answers.requests] == [embedding_body("t"),
                                                        completion_body(prompt_of("c", "q"))]


def test_keyword_arguments(fixed_answers):
    eng = fixed_answers.engine()
    assert eng._embed(text="t") == [0.6, 0.8]
    assert eng._call(question="q", context="c") == ("ok", 1)
    assert fixed_answers.requests[1].body == completion_body(prompt_of("c", "q"))


# ------------------------------------------------------------------ threads

@pytest.mark.parametrize("path, run", ENDPOINTS)
def test_other_threads_run_while_a_request_is_held(model_server, eng, monkeypatch, path, run):
    # Bound the damage if the interpreter lock were kept: the call then times
    # out instead of hanging the suite.
    monkeypatch.setenv("QORVANE_TIMEOUT_SCALE", "0.1")
    model_server.set_delay(60, path=path)
    result = {}

    def caller():
        try:
            result["value"] = run(eng)
        except BaseException as exc:  # reported below
            result["error"] = exc

    t = threading.Thread(target=caller)
    t.start()
    try:
        assert model_server.wait_for_held(1, timeout=10)
        done = []
        worker = threading.Thread(target=lambda: done.append(sum(i * i for i in range(100_000))))
        worker.start()
        worker.join(10)
        assert done == [sum(i * i for i in range(100_000))]
        assert t.is_alive() and model_server.held == 1
    finally:
        model_server.release()
        t.join(30)
    assert "error" not in result, result.get("error")
    assert not t.is_alive()


def test_a_held_request_does_not_block_another_engines_request(model_server, monkeypatch):
    monkeypatch.setenv("QORVANE_TIMEOUT_SCALE", "0.1")
    model_server.set_delay(60, path="/embedding")
    model_server.answers["q"] = " meanwhile "
    held, other = model_server.engine(), model_server.engine()
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("vec", held._embed("t")))
    t.start()
    try:
        assert model_server.wait_for_held(1, timeout=10)
        assert other._call(None, "q")[0] == "meanwhile"
        assert t.is_alive()
    finally:
        model_server.release()
        t.join(30)
    assert result["vec"] == unit(model_server.vector_for("t"))


# ------------------------------------------------- references and allocation

def _fresh(s):
    """A str object that is neither interned nor shared with anything else."""
    return "".join(list(s))


@pytest.mark.parametrize("n_predict", [1_000_003, 24.5, [24, "x"]], ids=["int", "float", "list"])
def test_inputs_keep_their_reference_counts(model_server, n_predict):
    eng = model_server.engine(n_predict=n_predict)
    text, ctx, question = _fresh("some text"), _fresh("a context"), _fresh("q?")
    cfg = eng.cfg
    objs = [text, ctx, question, cfg.n_predict, cfg.embedding_url, cfg.completion_url, cfg, eng]
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(1000):
        eng._embed(text)
        eng._call(ctx, question)
    assert [sys.getrefcount(o) for o in objs] == before


def test_returned_objects_are_owned_only_by_the_caller(model_server, eng):
    model_server.answers["q"] = " word "
    vec = eng._embed("some text")
    assert sys.getrefcount(vec) == 2
    assert [sys.getrefcount(vec[i]) for i in range(len(vec))] == [2] * len(vec)   # fresh floats
    res = eng._call(None, "q")
    assert sys.getrefcount(res) == 2


def test_inputs_keep_their_reference_counts_on_failures(model_server, refused_url):
    eng = model_server.engine()
    text, ctx, question = _fresh("t"), _fresh("c"), _fresh("q")
    objs = [text, ctx, question]
    before = [sys.getrefcount(o) for o in objs]
    model_server.set_status(500)
    for _ in range(300):
        for call in (lambda: eng._embed(text), lambda: eng._call(ctx, question),
                     lambda: eng._call(text, 5), lambda: eng._call(b"x", question)):
            with pytest.raises((urllib.error.HTTPError, TypeError)):
                call()
    assert [sys.getrefcount(o) for o in objs] == before


def test_no_growth_proportional_to_calls(model_server, refused_url, monkeypatch):
    monkeypatch.setattr(model_server, "_record", lambda req: None)
    model_server.answers["q"] = " a "
    ok = model_server.engine()
    wrong_path = model_server.engine(embedding_url=model_server.url + "/nowhere",
                                     completion_url=model_server.url + "/nowhere")
    swapped = model_server.engine(embedding_url=model_server.completion_url)   # KeyError
    refused = model_server.engine(embedding_url=refused_url + "/embedding",
                                  completion_url=refused_url + "/completion")

    def round_():
        ok._embed("some text")
        ok._call("ctx", "q")
        for fail in (lambda: wrong_path._embed("x"), lambda: wrong_path._call(None, "q"),
                     lambda: swapped._embed("x"), lambda: refused._embed("x"),
                     lambda: refused._call("c", "q"), lambda: ok._embed(b"x"),
                     lambda: ok._call("c", None)):
            try:
                fail()
            except (urllib.error.URLError, KeyError, TypeError):
                pass

    def settled_blocks():
        # Let the server's handler threads finish before counting.
        deadline = time.monotonic() + 10
        while threading.active_count() > threads and time.monotonic() < deadline:
            time.sleep(0.01)
        gc.collect()
        return sys.getallocatedblocks()

    threads = threading.active_count()
    for _ in range(100):
        round_()
    start = settled_blocks()
    rounds = 1000
    for _ in range(rounds):
        round_()
    grown = settled_blocks() - start
    # A reference kept on any one path grows the count by at least one block
    # a round; the server's own churn stays well below that.
    assert grown < rounds, grown
