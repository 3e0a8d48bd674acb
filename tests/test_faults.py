"""Model-server faults driven through every public operation of the engine.

Each fault is one the fake model server can produce; each operation is run
into it from a state where the failing request is the one the operation
needs.  Besides the exception class, the tests pin what the operation leaves
behind: a failed ingest keeps the document table as it was, a failed ask has
counted the question and nothing else and stored nothing, a failed learn
keeps its exact entry but adds no semantic one, a failed recall counts
nothing.
"""
import copy
import json
import os
import urllib.error

import pytest

import qorvane_reuse

CTX = "The river Vell runs through Ardmore. Its bridge is made of granite."
DOC = ("Ardmore lies on the river Vell. " * 8 + "\n\n" + "The granite bridge was built in 1802. " * 8)


def hold_past_the_time_out(server, path):
    # The server holds the request for a minute; the client's 120 s and 600 s
    # time-outs are scaled down to 0.24 s and 1.2 s for this one fault only, so
    # that no other test depends on how quickly a loaded machine answers.
    os.environ["QORVANE_TIMEOUT_SCALE"] = "0.002"
    server.set_delay(60, path=path)


# (id, how to set the fault on `path`, expected exception)
TRANSPORT_FAULTS = [
    ("reset_mid_body", lambda s, p: s.set_reset(path=p), urllib.error.URLError),
    ("reset_no_response", lambda s, p: s.set_reset(path=p, mode="no_response"), urllib.error.URLError),
    ("status_500", lambda s, p: s.set_status(500, path=p), urllib.error.HTTPError),
    ("status_404", lambda s, p: s.set_status(404, body=b"gone", path=p), urllib.error.HTTPError),
    ("status_503_json", lambda s, p: s.set_status(503, body={"embedding": [1.0]}, path=p),
     urllib.error.HTTPError),
    ("invalid_json", lambda s, p: s.set_raw_body(b'{"embedding": [1,', path=p), json.JSONDecodeError),
    ("empty_body", lambda s, p: s.set_raw_body(b"", path=p), json.JSONDecodeError),
    ("not_utf8", lambda s, p: s.set_raw_body(b"\xff\xfe{}", path=p), ValueError),
    ("time_out", hold_past_the_time_out, TimeoutError),
]

# Wrong types in an otherwise well-formed embedding response.
EMBED_TYPE_FAULTS = [
    ("no_embedding_key", {"vector": [1.0, 0.0]}, KeyError),
    ("embedding_is_string", {"embedding": "1.0"}, (TypeError, ValueError)),
    ("embedding_is_number", {"embedding": 3}, (TypeError, ValueError)),
    ("element_is_word", {"embedding": [1.0, "one"]}, (TypeError, ValueError)),
    ("element_is_null", {"embedding": [1.0, None]}, (TypeError, ValueError)),
    ("element_is_object", {"embedding": [1.0, {"x": 1}]}, (TypeError, ValueError)),
]

# Wrong types in an otherwise well-formed completion response.
COMPLETION_TYPE_FAULTS = [
    ("response_is_list", ["content"], AttributeError),
    ("response_is_string", "content", AttributeError),
    ("content_is_number", {"content": 5, "tokens_evaluated": 3}, AttributeError),
    ("timings_is_list", {"content": "x", "tokens_evaluated": None, "timings": [1]}, (AttributeError, TypeError)),
    ("tokens_is_word", {"content": "x", "tokens_evaluated": "many"}, (ValueError, TypeError)),
    ("tokens_is_list", {"content": "x", "tokens_evaluated": [3]}, (ValueError, TypeError)),
]


@pytest.fixture(autouse=True)
def _restore_time_outs(monkeypatch):
    # Undoes hold_past_the_time_out after each test: setenv first, so that the
    # variable is recorded as unset and removed at teardown even when the test
    # set it through os.environ (a bare delenv of an absent name records nothing).
    monkeypatch.setenv("QORVANE_TIMEOUT_SCALE", "1")
    monkeypatch.delenv("QORVANE_TIMEOUT_SCALE")


def snapshot(eng):
    return {
        "stats": dict(eng.stats),
        "docs": copy.deepcopy(dict(eng.docs)),
        "exact": dict(eng.exact_mem),
        "sem": copy.deepcopy(list(eng.sem_mem)),
        "corrections": copy.deepcopy(dict(eng.corrections)),
    }


def primed_engine(server):
    """An engine that holds one document, one exact entry and one semantic entry."""
    eng = server.engine()
    eng.ingest("doc", DOC)
    eng.gateway_learn("what is the bridge made of", "granite")
    server.clear_requests()
    return eng


# -- one operation each: (name, call, what must have changed afterwards) ----

def op_ingest_new(eng):
    eng.ingest("new-doc", CTX)


def op_ingest_replace(eng):
    eng.ingest("doc", "A different text entirely.")


def op_ask_context(eng):
    eng.ask("Which river runs through Ardmore?", context=CTX)


def op_ask_doc(eng):
    eng.ask("When was the bridge built?", doc_id="doc")


def op_recall(eng):
    eng.gateway_recall("how old is the river")


def op_learn(eng):
    eng.gateway_learn("how old is the river", "very old")


EMBEDDING_OPS = [op_ingest_new, op_ingest_replace, op_ask_context, op_ask_doc, op_recall, op_learn]


def expected_after(op, before):
    """The state a failed operation must leave, from the state before it."""
    after = copy.deepcopy(before)
    if op in (op_ask_context, op_ask_doc):
        after["stats"]["requests"] += 1
    if op is op_learn:
        # The exact entry is written before the embedding is requested.
        after["exact"][qorvane_gateway_key("how old is the river")] = "very old"
    return after


def qorvane_gateway_key(prompt):
    return "|gw|" + qorvane_reuse._sha(qorvane_reuse._norm(prompt))


def ids(table):
    return [row[0] for row in table]


@pytest.mark.parametrize("op", EMBEDDING_OPS, ids=lambda f: f.__name__[3:])
@pytest.mark.parametrize("name,set_fault,exc", TRANSPORT_FAULTS, ids=ids(TRANSPORT_FAULTS))
def test_transport_fault_on_every_request(model_server, op, name, set_fault, exc):
    """Every request fails: each operation fails at its first request."""
    eng = primed_engine(model_server)
    before = snapshot(eng)
    set_fault(model_server, None)
    try:
        with pytest.raises(exc):
            op(eng)
    finally:
        model_server.release()
    assert snapshot(eng) == expected_after(op, before)


@pytest.mark.parametrize("op", EMBEDDING_OPS, ids=lambda f: f.__name__[3:])
@pytest.mark.parametrize("name,body,exc", EMBED_TYPE_FAULTS, ids=ids(EMBED_TYPE_FAULTS))
def test_wrong_embedding_types(model_server, op, name, body, exc):
    eng = primed_engine(model_server)
    before = snapshot(eng)
    model_server.set_raw_body(json.dumps(body), path="/embedding")
    with pytest.raises(exc):
        op(eng)
    assert snapshot(eng) == expected_after(op, before)


@pytest.mark.parametrize("name,set_fault,exc", TRANSPORT_FAULTS, ids=ids(TRANSPORT_FAULTS))
def test_refused_and_completion_faults_in_ask(model_server, name, set_fault, exc):
    """Empty semantic memory: the completion is the first request of ask."""
    eng = model_server.engine()
    set_fault(model_server, "/completion")
    before = snapshot(eng)
    try:
        with pytest.raises(exc):
            eng.ask("Which river runs through Ardmore?", context=CTX)
    finally:
        model_server.release()
    after = copy.deepcopy(before)
    after["stats"]["requests"] = 1
    assert snapshot(eng) == after
    assert model_server.requests_for("/embedding") == []


@pytest.mark.parametrize("name,body,exc", COMPLETION_TYPE_FAULTS, ids=ids(COMPLETION_TYPE_FAULTS))
def test_wrong_completion_types_in_ask(model_server, name, body, exc):
    eng = primed_engine(model_server)
    before = snapshot(eng)
    model_server.completion_override = lambda req: json.dumps(body).encode()
    with pytest.raises(exc):
        eng.ask("Which river runs through Ardmore?", context=CTX)
    after = copy.deepcopy(before)
    after["stats"]["requests"] += 1
    assert snapshot(eng) == after


def test_embedding_failure_after_the_completion_keeps_what_came_before(model_server):
    """Empty semantic memory: the question is embedded only after the model
    answered, so the answer is counted and in exact memory, not in semantic."""
    eng = model_server.engine()
    model_server.set_status(500, path="/embedding")
    with pytest.raises(urllib.error.HTTPError):
        eng.ask("Which river runs through Ardmore?", context=CTX)
    assert eng.stats["requests"] == 1
    assert eng.stats["model_calls"] == 1
    assert len(eng.exact_mem) == 1
    assert list(eng.sem_mem) == []


REFUSED_OPS = [
    ("ReuseEngine+ingest", lambda e: e.ingest("d", CTX), {}),
    ("ask", lambda e: e.ask("q?", context=CTX), {"requests": 1}),
    ("ask_doc_unknown", lambda e: e.ask("q?", doc_id="nowhere"), {"requests": 1}),
    ("recall", lambda e: e.gateway_recall("q?"), {}),
    ("learn", lambda e: e.gateway_learn("q?", "a"), {}),
]


@pytest.mark.parametrize("name,call,counted", REFUSED_OPS, ids=ids(REFUSED_OPS))
def test_connection_refused(refused_url, name, call, counted):
    store = qorvane_reuse.MemStore()
    store.sem.append({"q_emb": [1.0], "question": "x", "answer": "y", "doc_id": None, "event": None})
    eng = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(
        embedding_url=refused_url + "/embedding", completion_url=refused_url + "/completion"), store)
    before = snapshot(eng)
    with pytest.raises(urllib.error.URLError) as info:
        call(eng)
    assert not isinstance(info.value, urllib.error.HTTPError)
    after = copy.deepcopy(before)
    for key, n in counted.items():
        after["stats"][key] += n
    if name == "learn":
        after["exact"][qorvane_gateway_key("q?")] = "a"
    assert snapshot(eng) == after


@pytest.mark.parametrize("path", ["/embedding", "/completion"])
def test_huge_response_is_an_ordinary_answer(model_server, path):
    """A 16 MiB body (valid JSON padded out) is read whole and used as usual."""
    plain = model_server.engine()
    want = plain.ask("Which river runs through Ardmore?", context=CTX)
    want_sem = copy.deepcopy(list(plain.sem_mem))
    model_server.set_huge(16, path=path)
    eng = model_server.engine()
    got = eng.ask("Which river runs through Ardmore?", context=CTX)
    assert got["claim"] == want["claim"]
    assert dict(eng.exact_mem) == dict(plain.exact_mem)
    assert list(eng.sem_mem) == want_sem
    assert eng.stats == plain.stats


def test_fault_then_recovery_on_the_same_engine(model_server):
    """A failed call leaves the engine usable: the same call then succeeds."""
    eng = primed_engine(model_server)
    model_server.set_reset(times=1)
    with pytest.raises(urllib.error.URLError):
        eng.ingest("new-doc", CTX)
    assert "new-doc" not in eng.docs
    assert eng.ingest("new-doc", CTX) >= 1
    assert "new-doc" in eng.docs
