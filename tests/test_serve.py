"""``qorvane serve``: the caching gateway against the fake model server."""

from __future__ import annotations

import hashlib
import json
import os
import socket
import subprocess
import sys
import time

import httpx
import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("prometheus_client")

from gateway_service import GatewayService, Settings, sse_events  # noqa: E402

CHAT, TEXT, LLAMA = "/v1/chat/completions", "/v1/completions", "/completion"


def chat(question, history=(), stream=False, **fields):
    msgs = [{"role": r, "content": c} for r, c in history] + [{"role": "user", "content": question}]
    return dict({"model": "m", "messages": msgs, "stream": stream}, **fields)


def body_for(endpoint, prompt, stream=False, **fields):
    if endpoint == CHAT:
        return chat(prompt, stream=stream, **fields)
    return dict({"prompt": prompt, "stream": stream}, **fields)


def text_of(endpoint, obj):
    """The answer text of a whole response."""
    if endpoint == LLAMA:
        return obj["content"]
    c = obj["choices"][0]
    return c["message"]["content"] if endpoint == CHAT else c["text"]


def stream_text(endpoint, raw):
    out = []
    for ev in sse_events(raw):
        if ev == "[DONE]":
            continue
        if endpoint == LLAMA:
            out.append(ev["content"])
        else:
            for c in ev["choices"]:
                piece = c["delta"].get("content") if endpoint == CHAT else c["text"]
                out.append(piece or "")
    return "".join(out)


def upstream_calls(model_server, endpoint):
    return len(model_server.requests_for(endpoint))


@pytest.fixture
def gw(model_server):
    with GatewayService(Settings(upstream=model_server.url)) as g:
        yield g


@pytest.fixture
def make_gw(model_server):
    """A service with settings of the test's own."""
    started = []

    def make(**kw):
        kw.setdefault("upstream", model_server.url)
        g = GatewayService(Settings(**kw)).start()
        started.append(g)
        return g

    yield make
    for g in started:
        g.stop()


def cache(r):
    return r.headers.get("x-qorvane-cache")


# --------------------------------------------------------------------------- endpoints

@pytest.mark.parametrize("endpoint", [LLAMA, CHAT, TEXT])
def test_miss_passes_the_upstream_answer_through_and_a_repeat_is_answered_from_memory(
        gw, model_server, endpoint):
    body = body_for(endpoint, "What is the capital of France?", n_predict=8, temperature=0.0)
    direct = httpx.post(model_server.url + endpoint, json=body).content
    model_server.clear_requests()

    first = gw.post(endpoint, body)
    assert (first.status_code, cache(first)) == (200, "miss")
    assert first.content == direct  # unchanged, byte for byte
    assert upstream_calls(model_server, endpoint) == 1

    again = gw.post(endpoint, body_for(endpoint, "WHAT IS THE CAPITAL OF FRANCE?", n_predict=8,
                                       temperature=0.0))
    assert (again.status_code, cache(again)) == (200, "exact")
    assert upstream_calls(model_server, endpoint) == 1
    obj = again.json()
    assert text_of(endpoint, obj) == text_of(endpoint, json.loads(direct))
    if endpoint == LLAMA:
        assert obj["stop"] is True and obj["tokens_evaluated"] == 0
    else:
        assert obj["object"] == ("chat.completion" if endpoint == CHAT else "text_completion")
        assert obj["choices"][0]["finish_reason"] == "stop" and obj["model"] == body.get("model", "")


@pytest.mark.parametrize("endpoint", [LLAMA, CHAT, TEXT])
def test_paraphrase_is_a_semantic_hit_and_a_distant_prompt_misses(gw, model_server, sim_vec, endpoint):
    model_server.vectors.update({"How tall is the tower?": sim_vec(1.0),
                                 "What height is the tower?": sim_vec(0.96),
                                 "Who built the tower?": sim_vec(0.8)})
    learned = gw.post(endpoint, body_for(endpoint, "How tall is the tower?"))
    para = gw.post(endpoint, body_for(endpoint, "What height is the tower?"))
    assert cache(para) == "semantic"
    assert text_of(endpoint, para.json()) == text_of(endpoint, learned.json())
    other = gw.post(endpoint, body_for(endpoint, "Who built the tower?"))
    assert cache(other) == "miss"
    assert upstream_calls(model_server, endpoint) == 2
    # the best similarity of both lookups is on record
    assert gw.metric("qorvane_gateway_best_similarity_count") == 2
    assert gw.metric("qorvane_gateway_best_similarity_bucket", le="0.96") == 2  # 0.96 and 0.8


@pytest.mark.parametrize("endpoint", [LLAMA, CHAT, TEXT])
def test_streams_pass_through_are_learned_and_replay_in_the_same_chunk_format(gw, model_server,
                                                                               endpoint):
    body = body_for(endpoint, "Name three rivers", stream=True)
    direct = httpx.post(model_server.url + endpoint, json=body).content
    model_server.clear_requests()

    miss = gw.post(endpoint, body)
    assert (cache(miss), miss.content) == ("miss", direct)
    assert miss.headers["content-type"].startswith("text/event-stream")

    hit = gw.post(endpoint, body)
    assert cache(hit) == "exact" and hit.headers["content-type"].startswith("text/event-stream")
    assert stream_text(endpoint, hit.content) == stream_text(endpoint, direct)
    events, upstream_events = sse_events(hit.content), sse_events(direct)
    if endpoint == LLAMA:
        assert [e["stop"] for e in events][-1] is True and not any(e["stop"] for e in events[:-1])
    else:
        assert events[-1] == upstream_events[-1] == "[DONE]"
        assert {e["object"] for e in events[:-1]} == {e["object"] for e in upstream_events[:-1]}
        assert events[-2]["choices"][0]["finish_reason"] == "stop"
    # a whole answer learned without streaming replays as a stream, and back
    whole = gw.post(endpoint, body_for(endpoint, "Name three lakes"))
    replay = gw.post(endpoint, body_for(endpoint, "Name three lakes", stream=True))
    assert cache(replay) == "exact"
    assert stream_text(endpoint, replay.content) == text_of(endpoint, whole.json())
    assert upstream_calls(model_server, endpoint) == 2


def test_chat_replay_honours_include_usage(gw):
    gw.post(CHAT, chat("Say hi"))
    r = gw.post(CHAT, chat("Say hi", stream=True, stream_options={"include_usage": True}))
    events = sse_events(r.content)
    assert events[-2]["choices"] == [] and events[-2]["usage"]["total_tokens"] == 0


# --------------------------------------------------------------------------- the scope of an answer

def test_the_same_last_question_after_different_histories_or_fields_never_shares_an_answer(
        gw, model_server):
    q = "And what about the second one?"
    variants = [
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")]),
        chat(q, [("user", "List two rivers"), ("assistant", "Nile and Rhine")]),
        chat(q, [("system", "Answer in French"), ("user", "List two planets"),
                 ("assistant", "Mars and Venus")]),
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")], temperature=0.7),
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")], max_tokens=5),
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")], stop=["\n"]),
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")], model="other"),
        chat(q, [("user", "List two planets"), ("assistant", "Mars and Venus")], seed=7),
        chat(q),
    ]
    first = [gw.post(CHAT, v) for v in variants]
    assert [cache(r) for r in first] == ["miss"] * len(variants)
    # each variant is remembered apart and recalled as its own
    again = [gw.post(CHAT, v) for v in variants]
    assert [cache(r) for r in again] == ["exact"] * len(variants)
    assert [text_of(CHAT, r.json()) for r in again] == [text_of(CHAT, r.json()) for r in first]
    assert len({text_of(CHAT, r.json()) for r in first}) == len(variants)
    # fields that only change delivery (stream, user) share the scope
    same = dict(variants[0], user="someone")
    assert cache(gw.post(CHAT, same)) == "exact"
    assert upstream_calls(model_server, CHAT) == len(variants)


def test_a_near_duplicate_under_another_history_is_no_semantic_hit(gw, model_server, sim_vec):
    # Identical embeddings for the two phrasings: only the scope keeps them apart.
    model_server.vectors.update({"What does it cost?": sim_vec(1.0),
                                 "How much does it cost?": sim_vec(1.0)})
    phone = [("user", "Tell me about the phone"), ("assistant", "It is small.")]
    car = [("user", "Tell me about the car"), ("assistant", "It is fast.")]
    learned = gw.post(CHAT, chat("What does it cost?", phone))
    other = gw.post(CHAT, chat("How much does it cost?", car))
    assert cache(other) == "miss"
    assert text_of(CHAT, other.json()) != text_of(CHAT, learned.json())
    hit = gw.post(CHAT, chat("How much does it cost?", phone))  # same history: reuse is sound
    assert cache(hit) == "semantic" and text_of(CHAT, hit.json()) == text_of(CHAT, learned.json())
    # nor across endpoints or generation fields
    assert cache(gw.post(TEXT, body_for(TEXT, "What does it cost?"))) == "miss"
    assert cache(gw.post(CHAT, chat("How much does it cost?", phone, temperature=1.5))) == "miss"


def test_content_parts_are_reused_only_when_identical(gw, model_server):
    def parts(url):
        return {"model": "m", "messages": [{"role": "user", "content": [
            {"type": "text", "text": "What is in this picture?"},
            {"type": "image_url", "image_url": {"url": url}}]}]}

    assert cache(gw.post(CHAT, parts("data:image/png;base64,QUJD"))) == "miss"
    assert cache(gw.post(CHAT, parts("data:image/png;base64,QUJD"))) == "exact"
    assert cache(gw.post(CHAT, parts("data:image/png;base64,qujd"))) == "miss"  # no case folding


@pytest.mark.parametrize("endpoint,extra", [
    (CHAT, {"n": 2}), (CHAT, {"logprobs": True}), (TEXT, {"echo": True}), (LLAMA, {"n_probs": 3}),
])
def test_requests_one_text_cannot_answer_bypass_the_cache(gw, model_server, endpoint, extra):
    body = body_for(endpoint, "Pick a number", **extra)
    assert [cache(gw.post(endpoint, body)) for _ in range(2)] == ["bypass", "bypass"]
    assert upstream_calls(model_server, endpoint) == 2


def test_prompt_lists_bypass(gw, model_server):
    for _ in range(2):
        r = gw.post(TEXT, {"prompt": ["a", "b"]})
        assert (r.status_code, cache(r)) == (200, "bypass")
    assert upstream_calls(model_server, TEXT) == 2


# --------------------------------------------------------------------------- cache control

@pytest.mark.parametrize("endpoint", [LLAMA, CHAT])
def test_no_cache_skips_the_lookup_but_learns_and_no_store_learns_nothing(gw, model_server, endpoint):
    body = body_for(endpoint, "Which colour is the sky?")
    model_server.answers["Which colour is the sky?"] = "Blue."
    gw.post(endpoint, body)
    model_server.answers["Which colour is the sky?"] = "Grey, today."
    fresh = gw.post(endpoint, body, headers={"Cache-Control": "no-cache"})
    assert cache(fresh) == "bypass" and text_of(endpoint, fresh.json()) == "Grey, today."
    assert text_of(endpoint, gw.post(endpoint, body).json()) == "Grey, today."  # learned

    other = body_for(endpoint, "Which colour is grass?")
    assert cache(gw.post(endpoint, other, headers={"Cache-Control": "no-store"})) == "miss"
    assert cache(gw.post(endpoint, other, headers={"cache-control": "max-age=0, No-Store"})) == "miss"
    assert cache(gw.post(endpoint, other)) == "miss"
    # no-store still reads what is there
    assert cache(gw.post(endpoint, other, headers={"Cache-Control": "no-store"})) == "exact"
    both = body_for(endpoint, "Which colour is snow?")
    gw.post(endpoint, both, headers={"Cache-Control": "no-cache, no-store"})
    assert cache(gw.post(endpoint, both)) == "miss"


def test_stream_under_no_store_is_not_learned(gw):
    body = chat("Count to three", stream=True)
    assert cache(gw.post(CHAT, body, headers={"Cache-Control": "no-store"})) == "miss"
    assert cache(gw.post(CHAT, body)) == "miss"
    assert cache(gw.post(CHAT, body)) == "exact"


# --------------------------------------------------------------------------- documents

def test_documents_ask_and_corrections(gw, model_server):
    text = "The warranty lasts two years.\n\nReturns are accepted for thirty days."
    r = gw.post("/v1/documents", {"doc_id": "terms", "text": text})
    assert r.status_code == 200 and r.json() == {"doc_id": "terms", "chunks": 2}

    model_server.answers["How long is the warranty?"] = "Three years."
    q = {"doc_id": "terms", "question": "How long is the warranty?"}
    first = gw.post("/v1/ask", q)
    rec = first.json()
    assert (cache(first), rec["claim"], rec["source"], rec["route"]) == ("miss", "Three years.", "model",
                                                                          "ACCEPT")
    assert [t["cell"] for t in rec["trace"]][0] == "ObjectCell"
    again = gw.post("/v1/ask", q)
    assert (cache(again), again.json()["source"]) == ("exact", "meaning_memory_exact")

    r = gw.post("/v1/corrections", {"original_claim": "Three years.", "corrected_claim": "Two years."})
    assert r.status_code == 200
    fixed = gw.post("/v1/ask", q).json()
    assert (fixed["claim"], fixed["source"]) == ("Two years.", "correction_memory")
    # a correction reaches the namespace's completion answers too
    model_server.answers["Warranty?"] = "Three years."
    assert text_of(CHAT, gw.post(CHAT, chat("Warranty?")).json()) == "Three years."  # the miss: as sent
    assert text_of(CHAT, gw.post(CHAT, chat("Warranty?")).json()) == "Two years."


def test_ask_honours_cache_control(gw, model_server):
    q = {"context": "Mars is red.", "question": "What colour is Mars?"}
    model_server.answers["What colour is Mars?"] = "Red."
    assert cache(gw.post("/v1/ask", q, headers={"Cache-Control": "no-store"})) == "miss"
    assert cache(gw.post("/v1/ask", q)) == "miss"
    model_server.answers["What colour is Mars?"] = "Rust red."
    r = gw.post("/v1/ask", q, headers={"Cache-Control": "no-cache"})
    assert (cache(r), r.json()["claim"]) == ("bypass", "Rust red.")
    r = gw.post("/v1/ask", q)
    assert (cache(r), r.json()["claim"]) == ("exact", "Rust red.")
    assert len(model_server.requests_for("/completion")) == 3


# --------------------------------------------------------------------------- tenants

def test_namespaces_keep_their_memories_apart(gw, model_server):
    body = chat("What is our launch date?")
    ns = lambda name: {"X-Qorvane-Namespace": name}  # noqa: E731
    model_server.answers["What is our launch date?"] = "May."
    assert cache(gw.post(CHAT, body, headers=ns("team-a"))) == "miss"
    model_server.answers["What is our launch date?"] = "June."
    r = gw.post(CHAT, body, headers=ns("team-b"))
    assert (cache(r), text_of(CHAT, r.json())) == ("miss", "June.")
    assert text_of(CHAT, gw.post(CHAT, body, headers=ns("team-a")).json()) == "May."
    assert text_of(CHAT, gw.post(CHAT, body, headers=ns("team-b")).json()) == "June."
    assert cache(gw.post(CHAT, body)) == "miss"  # the default namespace is one more
    # documents and corrections stay in theirs
    gw.post("/v1/corrections", {"original_claim": "May.", "corrected_claim": "Never."},
            headers=ns("team-b"))
    assert text_of(CHAT, gw.post(CHAT, body, headers=ns("team-a")).json()) == "May."


@pytest.mark.parametrize("name,status", [("bad name", 400), ("", 400), ("-x", 400), ("x" * 65, 400),
                                         ("a.b", 400), ("ünï".encode(), 400)])
def test_invalid_namespace_names_are_refused(gw, model_server, name, status):
    r = gw.post(CHAT, chat("q"), headers={"X-Qorvane-Namespace": name})
    assert r.status_code == status and r.json()["error"]["type"] == "invalid_namespace"
    assert upstream_calls(model_server, CHAT) == 0


def test_only_listed_namespaces_are_served(make_gw, model_server):
    g = make_gw(namespaces=["alpha"])
    assert g.post(CHAT, chat("q"), headers={"X-Qorvane-Namespace": "alpha"}).status_code == 200
    for headers in ({"X-Qorvane-Namespace": "beta"}, {}):
        r = g.post(CHAT, chat("q"), headers=headers)
        assert r.status_code == 404 and r.json()["error"]["type"] == "unknown_namespace"
    assert upstream_calls(model_server, CHAT) == 1


def test_api_keys_open_their_own_namespace(make_gw, model_server, tmp_path):
    keyfile = tmp_path / "keys"
    digest = hashlib.sha256(b"key-of-a").hexdigest()
    keyfile.write_text("# team keys\nteam-a sha256:%s\n\nteam-b key-of-b\n" % digest)
    keyfile.chmod(0o600)
    g = make_gw(auth=str(keyfile))
    auth = lambda k: {"Authorization": "Bearer " + k}  # noqa: E731
    model_server.answers["Budget?"] = "Ten."
    assert cache(g.post(CHAT, chat("Budget?"), headers=auth("key-of-a"))) == "miss"
    assert cache(g.post(CHAT, chat("Budget?"), headers=auth("key-of-a"))) == "exact"
    assert cache(g.post(CHAT, chat("Budget?"), headers=auth("key-of-b"))) == "miss"
    cases = [({}, 401), (auth("key-of-c"), 401), ({"Authorization": "Basic a2V5LW9mLWE="}, 401),
             (auth(digest), 401),  # the digest itself is no key
             (dict(auth("key-of-a"), **{"X-Qorvane-Namespace": "team-b"}), 403)]
    for headers, status in cases:
        r = g.post(CHAT, chat("Budget?"), headers=headers)
        assert r.status_code == status, headers
        assert "key-of" not in r.text
    r = g.post(CHAT, chat("Budget?"), headers=dict(auth("key-of-b"), **{"X-Qorvane-Namespace": "team-b"}))
    assert cache(r) == "exact"
    assert upstream_calls(model_server, CHAT) == 2
    assert g.client.get("/health").status_code == 200  # health needs no key


@pytest.mark.parametrize("content,needle", [
    ("team-a\n", "NAMESPACE CREDENTIAL"),
    ("team-a sha256:1234\n", "64 hex digits"),
    ("bad/name k\n", "invalid namespace"),
    ("a k\nb k\n", "listed twice"),
    ("# nothing\n", "no key"),
])
def test_bad_key_files_are_refused(tmp_path, content, needle):
    from qorvane.gateway.keys import KeyFileError, KeyRing

    p = tmp_path / "keys"
    p.write_text(content)
    with pytest.raises(KeyFileError, match=needle) as e:
        KeyRing.load(str(p))
    assert " k" not in str(e.value).replace("key", "")


# --------------------------------------------------------------------------- faults

@pytest.mark.parametrize("endpoint,raw,needle", [
    (CHAT, b"{not json", "not valid JSON"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "temperature": NaN}', "not valid JSON"),
    (CHAT, b"\xff\xfe", "not valid JSON"),
    (CHAT, b"[]", "JSON object"),
    (CHAT, b'{"messages": "hello"}', "'messages'"),
    (CHAT, b'{"messages": []}', "'messages'"),
    (CHAT, b'{"messages": [{"content": "x"}]}', "role"),
    (CHAT, b'{"messages": [{"role": "user", "content": 5}]}', "content"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "stream": "yes"}', "'stream'"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "temperature": "hot"}', "'temperature'"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "max_tokens": 1.5}', "'max_tokens'"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "stop": [1]}', "'stop'"),
    (CHAT, b'{"messages": [{"role": "user", "content": "\\ud800"}]}', "surrogate"),
    (CHAT, b'{"messages": [{"role": "user", "content": "x"}], "x": ' + b"[" * 1200 + b"]" * 1200 + b"}",
     "depth"),
    (LLAMA, b'{"n_predict": 4}', "'prompt'"),
    (LLAMA, b'{"prompt": 5}', "'prompt'"),
    (TEXT, b'{"prompt": "x", "model": 3}', "'model'"),
    ("/v1/documents", b'{"doc_id": "d"}', "'text'"),
    ("/v1/ask", b'{"question": ["q"]}', "'question'"),
    ("/v1/corrections", b'{"original_claim": "a"}', "'corrected_claim'"),
])
def test_bad_requests_get_a_json_400_and_reach_nothing(gw, model_server, endpoint, raw, needle):
    r = gw.client.post(endpoint, content=raw, headers={"Content-Type": "application/json"})
    assert r.status_code == 400
    err = r.json()["error"]
    assert err["code"] == 400 and needle in err["message"]
    assert model_server.requests == []


def test_body_over_the_limit_is_413(make_gw, model_server):
    g = make_gw(max_body=200)
    small = chat("x")
    big = chat("y" * 300)
    assert g.post(CHAT, small).status_code == 200
    r = g.post(CHAT, big)
    assert r.status_code == 413 and r.json()["error"]["type"] == "request_too_large"

    def chunked():  # no Content-Length: the limit holds while reading
        data = json.dumps(big).encode()
        for i in range(0, len(data), 64):
            yield data[i:i + 64]

    r = g.client.post(CHAT, content=chunked(), headers={"Content-Type": "application/json"})
    assert r.status_code == 413
    assert upstream_calls(model_server, CHAT) == 1


@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("fault,status,kind", [
    ("down", 502, "upstream_unreachable"),
    ("slow", 504, "upstream_timeout"),
    ("500", 502, "upstream_error"),
    ("reset", 502, "upstream_error"),
])
def test_upstream_faults_are_json_errors_and_nothing_is_learned(make_gw, model_server, refused_url,
                                                                 fault, status, kind, stream):
    if fault == "down":
        g = make_gw(upstream=refused_url, embedding_upstream=model_server.url)
    else:
        g = make_gw(timeout=0.5)
        if fault == "slow":
            model_server.set_delay(30, path=CHAT, times=1)
        elif fault == "500":
            model_server.set_status(500, path=CHAT, times=1)
        else:
            model_server.set_reset(path=CHAT, mode="no_response", times=1)
    body = chat("Is it raining?", stream=stream)
    r = g.post(CHAT, body)
    model_server.release()
    assert r.status_code == status and r.json()["error"]["type"] == kind
    assert cache(r) == "miss"
    assert g.metric("qorvane_gateway_upstream_calls_total", endpoint=CHAT,
                    outcome={"down": "unreachable", "slow": "timeout", "500": "status",
                             "reset": "broken"}[fault]) == 1
    if fault != "down":
        ok = g.post(CHAT, body)
        assert (ok.status_code, cache(ok)) == (200, "miss")  # the failure taught nothing


def test_upstream_client_errors_pass_through_unlearned(gw, model_server):
    model_server.set_status(400, body={"error": {"message": "bad model"}}, path=CHAT, times=1)
    r = gw.post(CHAT, chat("q"))
    assert (r.status_code, r.json(), cache(r)) == (400, {"error": {"message": "bad model"}}, "miss")
    assert cache(gw.post(CHAT, chat("q"))) == "miss"


@pytest.mark.parametrize("endpoint,override", [
    (CHAT, lambda req: {"choices": [{"index": 0, "message": {"role": "assistant", "content": "Cut"},
                                     "finish_reason": "length"}]}),
    (CHAT, lambda req: {"choices": [{"index": 0, "message": {"role": "assistant", "content": None,
                                                             "tool_calls": [{"id": "t"}]},
                                     "finish_reason": "stop"}]}),
    (LLAMA, lambda req: {"content": "Cut", "stop": True, "stopped_limit": True}),
    (LLAMA, lambda req: {"content": "Cut", "stop": True, "truncated": True}),
    (TEXT, lambda req: {"choices": [{"index": 0, "text": "a", "finish_reason": "stop"},
                                    {"index": 1, "text": "b", "finish_reason": "stop"}]}),
])
@pytest.mark.parametrize("stream", [False, True])
def test_incomplete_answers_are_returned_but_not_learned(gw, model_server, endpoint, override, stream):
    model_server.completion_override = override
    body = body_for(endpoint, "Tell me everything", stream=stream)
    assert gw.post(endpoint, body).status_code == 200
    model_server.completion_override = None
    assert cache(gw.post(endpoint, body)) == "miss"


def test_a_stream_broken_by_the_upstream_is_not_learned(make_gw, model_server):
    g = make_gw(timeout=0.5)
    model_server.stream_hold_after = 2  # then silent past the time-out
    body = chat("Tell a long story", stream=True)
    r = g.post(CHAT, body)
    model_server.release()
    assert r.status_code == 200
    events = sse_events(r.content)
    assert events[-1]["error"]["type"] == "upstream_timeout" and "[DONE]" not in events
    model_server.stream_hold_after = None
    assert cache(g.post(CHAT, body)) == "miss"


def test_a_client_leaving_mid_stream_teaches_nothing_and_frees_the_upstream(gw, model_server):
    model_server.stream_hold_after = 3
    body = chat("Tell another long story", stream=True)
    with httpx.Client(base_url=gw.url, timeout=10) as c:
        with c.stream("POST", CHAT, json=body) as r:
            assert cache(r) == "miss"
            next(r.iter_raw())  # some of the stream has arrived
            assert model_server.wait_for_held(1, timeout=10)
    # The client is gone while the upstream is still held: the relay ends
    # (and drops its upstream connection) without waiting for the upstream.
    deadline = time.monotonic() + 10
    while gw.metric("qorvane_gateway_request_seconds_count", endpoint=CHAT, result="miss") < 1:
        assert time.monotonic() < deadline, "the relay outlived its client"
        time.sleep(0.02)
    model_server.release()
    model_server.stream_hold_after = None
    assert gw.metric("qorvane_gateway_learned_total", endpoint=CHAT) == 0
    after = gw.post(CHAT, body)
    assert (after.status_code, cache(after)) == (200, "miss")
    assert cache(gw.post(CHAT, body)) == "exact"


def test_embedding_server_down_leaves_exact_reuse_working(make_gw, model_server, refused_url):
    g = make_gw(embedding_upstream=refused_url)
    assert cache(g.post(CHAT, chat("Where is Oslo?"))) == "miss"
    assert cache(g.post(CHAT, chat("where is oslo?"))) == "exact"
    assert cache(g.post(CHAT, chat("Where's Oslo?"))) == "miss"
    assert g.metric("qorvane_gateway_embedding_errors_total") >= 1


def test_unknown_paths_and_methods_are_json_errors(gw):
    r = gw.client.get("/nope")
    assert r.status_code == 404 and r.json()["error"]["code"] == 404
    r = gw.client.get(CHAT)
    assert r.status_code == 405 and r.json()["error"]["code"] == 405


# --------------------------------------------------------------------------- health and metrics

def test_health_and_metrics(gw, model_server, sim_vec):
    assert gw.client.get("/health").json()["status"] == "ok"
    model_server.vectors.update({"alpha one": sim_vec(1.0), "alpha two": sim_vec(0.96)})
    gw.post(CHAT, chat("alpha one"))
    gw.post(CHAT, chat("alpha one"))
    gw.post(CHAT, chat("alpha two"))
    gw.post(CHAT, chat("alpha one"), headers={"Cache-Control": "no-cache"})
    gw.client.post(CHAT, content=b"{")
    m = gw.metric
    assert [m("qorvane_gateway_cache_total", endpoint=CHAT, result=k)
            for k in ("exact", "semantic", "miss", "bypass")] == [1, 1, 1, 1]
    assert m("qorvane_gateway_requests_total", endpoint=CHAT, status="200") == 4
    assert m("qorvane_gateway_requests_total", endpoint=CHAT, status="400") == 1
    assert m("qorvane_gateway_upstream_calls_total", endpoint=CHAT, outcome="ok") == 2
    assert m("qorvane_gateway_tokens_saved_total") == 2 * (2 + 1)  # prompt and answer words
    for result in ("exact", "semantic", "miss"):
        assert m("qorvane_gateway_request_seconds_count", endpoint=CHAT, result=result) == 1
    assert m("qorvane_gateway_best_similarity_count") == 1
    assert m("qorvane_gateway_learned_total", endpoint=CHAT) == 2
    text = gw.client.get("/metrics").text
    assert "# TYPE qorvane_gateway_request_seconds histogram" in text


# --------------------------------------------------------------------------- the command

def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_the_serve_command_runs_the_service(model_server):
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "qorvane", "serve", "--upstream", model_server.url,
                             "--port", str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        url = "http://127.0.0.1:%d" % port
        _wait_healthy(url, proc)
        r = httpx.post(url + CHAT, json=chat("hello"))
        assert (r.status_code, cache(r)) == (200, "miss")
        assert cache(httpx.post(url + CHAT, json=chat("hello"))) == "exact"
    finally:
        proc.terminate()
        proc.wait(10)


def _wait_healthy(url, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            if httpx.get(url + "/health").status_code == 200:
                return
        except httpx.TransportError:
            pass
        assert proc.poll() is None and time.monotonic() < deadline, proc.stdout.read()
        time.sleep(0.05)


def test_workers_share_one_store_and_one_set_of_metrics(model_server, tmp_path):
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "qorvane", "serve", "--upstream", model_server.url,
                             "--port", str(port), "--workers", "2",
                             "--memory", str(tmp_path / "memory.db")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        url = "http://127.0.0.1:%d" % port
        _wait_healthy(url, proc)
        results = []
        for i in range(3):
            with httpx.Client() as c:  # a new connection each time: any worker may answer
                results += [cache(c.post(url + CHAT, json=chat("shared %d?" % i))) for _ in range(4)]
        assert results == ["miss", "exact", "exact", "exact"] * 3
        text = httpx.get(url + "/metrics").text
        assert 'qorvane_gateway_cache_total{endpoint="/v1/chat/completions",result="exact"} 9.0' in text
        assert upstream_calls(model_server, CHAT) == 3
    finally:
        proc.terminate()
        proc.wait(20)


@pytest.mark.parametrize("argv,needle", [
    (["--workers", "2"], "needs a shared --memory"),
    (["--auth", "/nonexistent/keys"], "cannot read the key file"),
    (["--upstream", "ftp://x"], "not an http"),
])
def test_the_serve_command_refuses_bad_settings(argv, needle):
    args = ["--upstream", "http://127.0.0.1:9"] + argv
    r = subprocess.run([sys.executable, "-m", "qorvane", "serve"] + args, capture_output=True,
                       text=True, timeout=60, env=dict(os.environ))
    assert r.returncode == 2 and needle in r.stderr


# --------------------------------------------------------------------------- shared memory

@pytest.fixture
def redis_url(redis_server):
    redis_server.flush()
    return redis_server.url()


def test_two_services_on_one_redis_share_what_they_learn(make_gw, model_server, redis_url, sim_vec):
    a, b = make_gw(memory=redis_url), make_gw(memory=redis_url)
    # the store holds one embedding space: vectors of the server's own dimension
    pad = [0.0] * (model_server.dim - 4)
    model_server.vectors.update({"Opening hours?": sim_vec(1.0) + pad,
                                 "When are you open?": sim_vec(0.96) + pad})
    history = [("user", "I mean the library"), ("assistant", "Noted.")]
    for i in range(5):  # learned through one, a hit through the other at the very next request
        body = chat("Question number %d?" % i, history)
        assert cache(a.post(CHAT, body)) == "miss"
        assert cache(b.post(CHAT, body)) == "exact"
    assert cache(a.post(CHAT, chat("Opening hours?"))) == "miss"
    r = b.post(CHAT, chat("When are you open?"))
    assert cache(r) == "semantic"
    # namespaces and scopes stay apart in the shared store too
    assert cache(b.post(CHAT, chat("Opening hours?"), headers={"X-Qorvane-Namespace": "other"})) == "miss"
    assert cache(b.post(CHAT, chat("Opening hours?", temperature=0.3))) == "miss"
    # documents, answers and corrections of the question pipeline are shared as well
    a.post("/v1/documents", {"doc_id": "d", "text": "The pool opens at nine.\n\nIt closes at six."})
    model_server.answers["When does the pool open?"] = "At ten."
    assert cache(b.post("/v1/ask", {"doc_id": "d", "question": "When does the pool open?"})) == "miss"
    a.post("/v1/corrections", {"original_claim": "At ten.", "corrected_claim": "At nine."})
    r = b.post("/v1/ask", {"doc_id": "d", "question": "When does the pool open?"})
    assert (cache(r), r.json()["claim"]) == ("exact", "At nine.")
    assert upstream_calls(model_server, CHAT) == 8


def test_a_sqlite_file_is_shared_and_outlives_the_service(make_gw, model_server, tmp_path):
    path = str(tmp_path / "memory.db")
    a = make_gw(memory=path)
    assert cache(a.post(LLAMA, {"prompt": "Why is the sea salty?"})) == "miss"
    a.stop()
    b = make_gw(memory="sqlite:///" + path)
    assert cache(b.post(LLAMA, {"prompt": "why is the sea salty?"})) == "exact"


def test_a_failing_store_sends_completions_upstream_and_the_pipeline_answers_503(
        make_gw, model_server, tmp_path):
    from redis_fixture import RedisServer, have_redis

    if not have_redis():
        pytest.skip("redis-server is not installed (tools/run-tests.sh installs it)")
    srv = RedisServer(tmp_path / "redis").start()
    try:
        g = make_gw(memory=srv.url())
        assert cache(g.post(CHAT, chat("Still there?"))) == "miss"
    finally:
        srv.stop()
    r = g.post(CHAT, chat("Still there?", [("user", "new scope")]))
    assert (r.status_code, cache(r)) == (200, "bypass")
    r = g.post("/v1/ask", {"question": "Still there?"})
    assert r.status_code == 503 and r.json()["error"]["type"] == "memory_unavailable"
    assert "password" not in r.text
    assert g.metric("qorvane_gateway_memory_errors_total") >= 1


def test_a_miss_always_looks_at_the_store_however_fresh_the_view(model_server, redis_url,
                                                                 monkeypatch):
    from qorvane.gateway import tenants
    from qorvane.gateway.memory import Memory

    # an hour-long window: only the rule "a miss looks again" finds what the other learned
    monkeypatch.setattr(tenants, "FRESH_FOR", 3600.0)
    cfg = {"completion_url": model_server.url + "/completion",
           "embedding_url": model_server.url + "/embedding", "semantic_threshold": 0.92}
    a, b = (tenants.Tenant("t", Memory(redis_url), cfg, 8) for _ in range(2))  # two services
    try:
        scope = "0" * 64
        for i in range(5):
            prompt = "Why is the sky blue, take %d?" % i
            assert b.recall(scope, prompt, False).kind == "miss"
            a.learn(scope, prompt, "Rayleigh scattering %d." % i)
            for _ in range(2):  # found at once, and again from the view it brought up to date
                got = b.recall(scope, prompt.upper(), False)
                assert (got.kind, got.answer) == ("exact", "Rayleigh scattering %d." % i)
    finally:
        for t in (a, b):
            for s in t._scopes.values():
                t.memory.close(s.own)
            t.memory.close(t.base)


def test_the_heap_is_frozen_only_after_a_full_collection():
    import gc
    import weakref

    from qorvane.gateway.heap import Freezer

    class Node:
        pass

    frozen = gc.get_freeze_count()
    try:
        for enabled in (False, True):
            dead = Node()
            dead.me = dead  # a cycle no one refers to: garbage for the collector only
            gone = weakref.ref(dead)
            del dead
            heap = Freezer(every=3, enabled=enabled)
            heap.noted(2)
            heap.noted()
            if enabled:
                assert gone() is None and gc.get_freeze_count() > frozen
            else:
                assert gc.get_freeze_count() == frozen
    finally:
        gc.unfreeze()

