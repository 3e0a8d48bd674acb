"""Checks of the fake model server itself, spoken to with urllib only."""

import http.client
import json
import math
import os
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

from fake_model_server import (
    OMIT,
    FakeModelServer,
    default_answer,
    hashed_vector,
    question_of,
    token_count,
)

HERE = os.path.dirname(os.path.abspath(__file__))


def post(url, payload, headers=None, timeout=30):
    """POST `payload` (bytes, or a JSON value) and return (status, body bytes)."""
    raw = isinstance(payload, bytes) or hasattr(payload, "__next__")
    data = payload if raw else json.dumps(payload).encode()
    req = urllib.request.Request(url, data=data, method="POST",
                                 headers=headers or {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.read()


def embed(srv, text, prefix="search_query: "):
    status, body = post(srv.embedding_url, {"content": prefix + text})
    assert status == 200
    return json.loads(body)


def complete(srv, prompt, **extra):
    status, body = post(srv.completion_url, dict({"prompt": prompt, "n_predict": 24}, **extra))
    assert status == 200
    return json.loads(body)


def prompt_for(question, context=""):
    ctx = "\n\nCONTEXT:\n" + context if context else ""
    return ("<|start_header_id|>system<|end_header_id|>\n\nAnswer briefly." + ctx
            + "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n" + question
            + "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n")


def cos(a, b):
    return sum(x * y for x, y in zip(a, b)) / (math.hypot(*a) * math.hypot(*b))


# ---------------------------------------------------------------- embeddings


@pytest.mark.parametrize("shape, expected", [
    ("object", {"embedding": [3, 4]}),
    ("object_nested", {"embedding": [[3, 4]]}),
    ("array", [{"index": 0, "embedding": [[3, 4]]}]),
    ("array_flat", [{"index": 0, "embedding": [3, 4]}]),
    ("bare", [3, 4]),
    ("bare_nested", [[3, 4]]),
])
def test_embed_shape_layout(model_server, shape, expected):
    model_server.vectors["probe"] = [3, 4]
    model_server.embed_shape = shape
    assert embed(model_server, "probe") == expected


def test_unknown_embed_shape_is_refused(model_server):
    with pytest.raises(ValueError):
        model_server.embed_shape = "objekt"


@pytest.mark.parametrize("mode, expected", [
    (True, ["3.0", "-0.5"]),
    ("mixed", ["3.0", -0.5]),
])
def test_embed_numbers_as_strings(model_server, mode, expected):
    model_server.vectors["probe"] = [3, -0.5]
    model_server.embed_strings = mode
    assert embed(model_server, "probe") == {"embedding": expected}


@pytest.mark.parametrize("key, content, from_table", [
    ("probe", "search_query: probe", True),
    ("search_query: probe", "search_query: probe", True),
    ("probe", "probe", True),
    ("probe", "search_query: probe two", False),
    ("search_query: probe", "probe", False),
])
def test_vector_table_keys(model_server, key, content, from_table):
    model_server.vectors[key] = [9.0, 9.0]
    got = embed(model_server, content, prefix="")["embedding"]
    assert (got == [9.0, 9.0]) is from_table


def test_computed_vector_is_deterministic_scaled_and_sized():
    a, b = FakeModelServer(dim=16, scale=2.5), FakeModelServer(dim=16, scale=2.5)
    try:
        for text in ("the capital of France", "Quarterly revenue, 2024."):
            va, vb = a.vector_for(text), b.vector_for(text)
            assert va == vb == hashed_vector(text, 16, 2.5)
            assert len(va) == 16
            assert math.isclose(math.hypot(*va), 2.5)
    finally:
        a.stop()
        b.stop()


def test_computed_vector_is_what_is_sent(model_server):
    model_server.dim = 8
    got = embed(model_server, "What is the capital of France?")["embedding"]
    assert got == model_server.vector_for("What is the capital of France?")
    assert len(got) == 8


@pytest.mark.parametrize("text", ["", "   ", "?!."])
def test_text_without_words_gives_zero_vector(model_server, text):
    assert embed(model_server, text)["embedding"] == [0.0] * 64


def test_paraphrases_are_closer_than_unrelated_texts(model_server):
    q = model_server.vector_for("What is the capital of France?")
    para = model_server.vector_for("what is the capital city of france")
    other = model_server.vector_for("How many moons does Jupiter have")
    assert cos(q, para) > 0.8
    assert cos(q, para) > cos(q, other) + 0.3
    assert cos(q, model_server.vector_for("WHAT is the capital, of France")) == pytest.approx(1.0)


def test_embedding_override(model_server):
    model_server.embedding_override = {"embedding": OMIT, "data": [1]}
    assert embed(model_server, "x") == {"data": [1]}
    model_server.embedding_override = lambda req: {"got": req["content"]}
    assert embed(model_server, "x") == {"got": "search_query: x"}


# ----------------------------------------------------------------- recording


def test_request_is_recorded_byte_for_byte(model_server):
    raw = '{"content": "search_query: caf\\u00e9  \\"q\\""}'.encode()
    post(model_server.embedding_url, raw,
         headers={"Content-Type": "application/json", "X-Probe-Header": "On"})
    (req,) = model_server.requests
    assert (req.method, req.path, req.body) == ("POST", "/embedding", raw)
    assert req.json == {"content": 'search_query: café  "q"'}
    assert req.content == 'search_query: café  "q"'
    assert req.headers["X-Probe-Header"] == "On"
    assert req.headers["Content-Length"] == str(len(raw))


def test_chunked_request_body_is_reassembled(model_server):
    parts = [b'{"content": ', b'"search_query: a"}']
    status, _ = post(model_server.embedding_url, iter(parts))
    assert status == 200
    assert model_server.requests[0].body == b"".join(parts)


@pytest.mark.parametrize("path, method, body, status", [
    ("/embedding", "POST", b"{not json", 400),
    ("/completion", "POST", b"[1, 2]", 400),
    ("/tokenize", "POST", b"{}", 404),
    ("/embedding", "GET", None, 404),
])
def test_bad_requests_are_recorded_and_refused(model_server, path, method, body, status):
    req = urllib.request.Request(model_server.url + path, data=body, method=method)
    with pytest.raises(urllib.error.HTTPError) as ei:
        urllib.request.urlopen(req, timeout=30)
    ei.value.close()
    assert ei.value.code == status
    (rec,) = model_server.requests
    assert (rec.method, rec.path) == (method, path)
    if body is not None and status == 400 and body.startswith(b"{"):
        assert rec.json is None


def test_requests_filter_and_clear(model_server):
    embed(model_server, "a")
    complete(model_server, "p")
    embed(model_server, "b")
    assert [r.content for r in model_server.requests_for("/embedding")] == [
        "search_query: a", "search_query: b"]
    assert [r.prompt for r in model_server.requests_for("/completion")] == ["p"]
    model_server.clear_requests()
    assert model_server.requests == []


# --------------------------------------------------------------- completions


@pytest.mark.parametrize("answers, question, context, expected", [
    ({"Who wrote it?": "Ann"}, "Who wrote it?", "", "Ann"),
    ({"wrote": " Bob \n"}, "Who wrote it?", "", " Bob \n"),
    ({"ledger": "in context"}, "Where?", "the ledger says 4", "in context"),
    ({"capital": "short", "capital of France": "long"}, "the capital of France?", "", "long"),
    ({"Who": "substring", "Who?": "exact"}, "Who?", "", "exact"),
    ({"unrelated": "no"}, "Who?", "", None),
])
def test_answer_table(model_server, answers, question, context, expected):
    model_server.answers.update(answers)
    prompt = prompt_for(question, context)
    got = complete(model_server, prompt)["content"]
    assert got == (default_answer(prompt) if expected is None else expected)


def test_default_answer_has_whitespace_and_depends_on_prompt(model_server):
    p1, p2 = prompt_for("q", "ctx one"), prompt_for("q", "ctx two")
    a1, a2 = complete(model_server, p1)["content"], complete(model_server, p2)["content"]
    assert a1 != a2
    for a in (a1, a2):
        assert a != a.strip() and a.strip().startswith("answer-")
    assert a1 == model_server.answer_for(p1)


def test_question_is_taken_from_the_user_turn():
    assert question_of(prompt_for("Who?", "ctx")) == "Who?"
    assert question_of("plain text") == "plain text"


def test_dict_answer_merges_into_response(model_server):
    model_server.answers["Who?"] = {"content": "x", "tokens_evaluated": OMIT}
    r = complete(model_server, prompt_for("Who?"))
    assert r["content"] == "x" and "tokens_evaluated" not in r
    assert r["timings"]["prompt_n"] == token_count(prompt_for("Who?"))


def test_token_count_is_reported_twice(model_server):
    prompt = "one two\nthree   four"
    r = complete(model_server, prompt)
    assert r["tokens_evaluated"] == r["timings"]["prompt_n"] == 4 == token_count(prompt)


@pytest.mark.parametrize("override, check", [
    ({"tokens_evaluated": OMIT, "timings": {"prompt_n": 12}},
     lambda r: "tokens_evaluated" not in r and r["timings"] == {"prompt_n": 12}),
    ({"tokens_evaluated": None}, lambda r: r["tokens_evaluated"] is None),
    ({"tokens_evaluated": 0, "timings": OMIT},
     lambda r: r["tokens_evaluated"] == 0 and "timings" not in r),
    ({"content": OMIT}, lambda r: "content" not in r and r["tokens_evaluated"] == 1),
    (lambda req: {"echo": req["n_predict"]}, lambda r: r == {"echo": 24}),
    (lambda req: None, lambda r: r["content"] == default_answer("p")),
])
def test_completion_override(model_server, override, check):
    model_server.completion_override = override
    assert check(complete(model_server, "p"))


def test_completion_override_may_send_raw_bytes(model_server):
    model_server.completion_override = lambda req: b"\xff not json"
    assert post(model_server.completion_url, {"prompt": "p"}) == (200, b"\xff not json")


# -------------------------------------------------------------------- faults


@pytest.mark.parametrize("fault, path, status, body_check", [
    (dict(status=500), "/completion", 500, lambda b: json.loads(b)["error"]["code"] == 500),
    (dict(status=404, body=b"gone"), "/embedding", 404, lambda b: b == b"gone"),
    (dict(status=503, body={"error": "busy"}), None, 503, lambda b: json.loads(b) == {"error": "busy"}),
    (dict(raw_body=b'{"embedding": [1,'), "/embedding", 200, lambda b: b == b'{"embedding": [1,'),
    (dict(raw_body="", status=200), "/completion", 200, lambda b: b == b""),
])
def test_status_and_raw_body_faults(model_server, fault, path, status, body_check):
    model_server.fail(path, **fault)
    targets = [path] if path else ["/embedding", "/completion"]
    for p in targets:
        got_status, body = post(model_server.url + p, {"content": "c", "prompt": "c"})
        assert got_status == status and body_check(body)
    for p in {"/embedding", "/completion"} - set(targets):
        assert post(model_server.url + p, {"content": "c", "prompt": "c"})[0] == 200


@pytest.mark.parametrize("mode, error", [
    ("mid_body", http.client.IncompleteRead),
    ("no_response", (http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError)),
])
def test_connection_broken(model_server, mode, error):
    model_server.set_reset(path="/embedding", mode=mode)
    with pytest.raises(error):
        post(model_server.embedding_url, {"content": "search_query: x"})
    assert len(model_server.requests) == 1
    assert post(model_server.completion_url, {"prompt": "p"})[0] == 200


@pytest.mark.parametrize("shape", ["object", "bare"])
def test_huge_body_is_valid_and_carries_the_answer(model_server, shape):
    model_server.embed_shape = shape
    model_server.vectors["x"] = [3, 4]
    model_server.set_huge(3, path="/embedding")
    status, body = post(model_server.embedding_url, {"content": "search_query: x"})
    assert status == 200 and len(body) >= 3 * 1024 * 1024
    got = json.loads(body)
    assert (got["embedding"] if shape == "object" else got) == [3, 4]


def test_after_and_times_select_which_requests_fail(model_server):
    model_server.fail("/embedding", status=500, after=1, times=2)
    statuses = [post(model_server.embedding_url, {"content": str(i)})[0] for i in range(5)]
    assert statuses == [200, 500, 500, 200, 200]


def test_first_matching_rule_wins(model_server):
    model_server.set_status(502, path="/completion", times=1)
    model_server.set_status(500)
    assert post(model_server.completion_url, {"prompt": "p"})[0] == 502
    assert post(model_server.completion_url, {"prompt": "p"})[0] == 500
    model_server.clear_faults()
    assert post(model_server.completion_url, {"prompt": "p"})[0] == 200


def test_delay_holds_until_release(model_server):
    model_server.set_delay(600, path="/completion")
    result = []
    t = threading.Thread(target=lambda: result.append(post(model_server.completion_url,
                                                           {"prompt": "p"})))
    t.start()
    try:
        assert model_server.wait_for_held(1, timeout=10)
        assert model_server.held == 1 and result == []
        assert post(model_server.embedding_url, {"content": "x"})[0] == 200
    finally:
        model_server.release()
        t.join()
    assert result[0][0] == 200 and json.loads(result[0][1])["content"] == default_answer("p")
    assert model_server.held == 0


def test_delay_trips_a_client_time_out(model_server):
    model_server.set_delay(600)
    with pytest.raises((TimeoutError, socket.timeout, urllib.error.URLError)):
        post(model_server.embedding_url, {"content": "x"}, timeout=0.2)
    model_server.release()


def test_refused_url_refuses(refused_url):
    with pytest.raises(urllib.error.URLError) as ei:
        post(refused_url + "/embedding", {"content": "x"})
    assert isinstance(ei.value.reason, ConnectionRefusedError)


def test_reset_restores_defaults(model_server):
    model_server.vectors["x"] = [1]
    model_server.answers["p"] = "a"
    model_server.embed_shape = "bare"
    model_server.embed_strings = True
    model_server.dim = 4
    model_server.completion_override = {"content": "o"}
    model_server.set_status(500)
    embed_status = post(model_server.embedding_url, {"content": "x"})[0]
    model_server.reset()
    assert embed_status == 500
    assert model_server.requests == []
    assert embed(model_server, "x", prefix="") == {"embedding": hashed_vector("x", 64, 3.0)}
    assert complete(model_server, "p")["content"] == default_answer("p")


def test_config_points_at_the_server(model_server):
    qr = pytest.importorskip("qorvane_reuse")
    cfg = model_server.config(n_predict=7)
    assert isinstance(cfg, qr.ReuseConfig)
    assert (cfg.completion_url, cfg.embedding_url, cfg.n_predict) == (
        model_server.completion_url, model_server.embedding_url, 7)


def test_runs_standalone():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_model_server.py"),
                             "--port", "0", "--dim", "5"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on http://127.0.0.1:")
        url = line.split()[-1]
        status, body = post(url + "/embedding", {"content": "search_query: hello"})
        assert status == 200 and len(json.loads(body)["embedding"]) == 5
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stdout.close()
