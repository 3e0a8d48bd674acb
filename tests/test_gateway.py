"""Gateway recall and learn over the engine's shared memories."""

import gc
import math
import sys
import types

import pytest

import qorvane_reuse
from reference import PREFIX, norm, sha, unit
from store_table import store_kind  # noqa: F401  (each test over MemStore, SQLite and Redis)

Q = [1.0, 0.0, 0.0, 0.0]
CAPITAL = "What is the capital of France?"


def gw_key(prompt):
    return "|gw|" + sha(norm(prompt))


ZERO = {"requests": 0, "model_calls": 0, "exact_reuse": 0, "semantic_reuse": 0, "reviews": 0,
        "escalations": 0, "corrections_applied": 0, "context_tokens": 0}


def test_recall_on_a_new_engine_is_a_quiet_miss(model_server):
    eng = model_server.engine()
    assert eng.gateway_recall(CAPITAL) is None
    assert eng.stats == ZERO and model_server.requests == []


def test_learn_writes_exact_then_semantic_entry(model_server, recording_store):
    eng = model_server.engine(recording_store)
    answer = "".join(["Par", "is"])
    assert eng.gateway_learn(CAPITAL, answer) is None
    k = gw_key(CAPITAL)
    assert len(k) == 68
    assert list(eng.exact_mem) == [k] and eng.exact_mem[k] is answer
    (e,) = eng.sem_mem
    assert list(e) == ["q_emb", "question", "answer", "doc_id", "event"]
    assert e == {"q_emb": unit(model_server.vector_for(CAPITAL)), "question": CAPITAL,
                 "answer": "Paris", "doc_id": None, "event": None}
    assert e["answer"] is answer
    assert [r.content for r in model_server.requests] == [PREFIX + CAPITAL]
    assert eng.stats == ZERO and recording_store.events == []


def test_learn_keeps_the_exact_entry_when_embedding_fails(model_server):
    eng = model_server.engine()
    model_server.set_status(500, path="/embedding")
    with pytest.raises(Exception):
        eng.gateway_learn("p", "a")
    assert eng.exact_mem == {gw_key("p"): "a"} and list(eng.sem_mem) == []


@pytest.mark.parametrize("prompt, exact", [
    ("WHAT IS THE CAPITAL OF FRANCE?", True),
    ("  what is the capital,  of france.? ", False),   # "france ?" is another text
    ("what is the capital of france ?", False),
    ("What, is the capital of France?", True),
    ("What, is the capital of France.?", False),      # "france ?" again
    ("What is the capital of France", False),
])
def test_recall_exact_step(model_server, prompt, exact):
    eng = model_server.engine(semantic_threshold=2.0)  # no semantic hit possible
    eng.gateway_learn(CAPITAL, "Paris")
    model_server.clear_requests()
    got = eng.gateway_recall(prompt)
    if exact:
        assert got == "Paris" and model_server.requests == []
        assert eng.stats == dict(ZERO, exact_reuse=1)
    else:
        assert got is None and [r.content for r in model_server.requests] == [PREFIX + prompt]
        assert eng.stats == ZERO


@pytest.mark.parametrize("sim, threshold, hit", [
    (1.0, 0.92, True),
    (0.96, 0.92, True),
    (0.92, 0.92, True),
    (0.92, math.nextafter(0.92, 1.0), False),
    (0.9, 0.92, False),                 # no review band in the gateway
    (0.5, 0.5, True),
    (-1.0, -5.0, False),                # a candidate must beat -1.0
])
def test_recall_semantic_threshold(model_server, sim_vec, sim, threshold, hit):
    model_server.vectors.update({"learned": Q, "asked": sim_vec(sim)})
    eng = model_server.engine(semantic_threshold=threshold)
    eng.gateway_learn("learned", "A")
    model_server.clear_requests()
    got = eng.gateway_recall("asked")
    assert [r.content for r in model_server.requests] == [PREFIX + "asked"]
    assert got == ("A" if hit else None)
    assert eng.stats == dict(ZERO, semantic_reuse=int(hit))


def test_recall_reads_the_configuration_at_each_call(model_server, sim_vec):
    model_server.vectors.update({"learned": Q, "asked": sim_vec(0.9)})
    eng = model_server.engine()
    eng.gateway_learn("learned", "A")
    assert eng.gateway_recall("asked") is None
    eng.cfg.semantic_threshold = 0.9
    assert eng.gateway_recall("asked") == "A"


def test_use_exact_false(model_server):
    eng = model_server.engine(use_exact=False)
    eng.gateway_learn("p", "a")
    assert eng.exact_mem == {} and len(eng.sem_mem) == 1
    eng.exact_mem[gw_key("p")] = "planted"
    model_server.clear_requests()
    assert eng.gateway_recall("p") == "a"
    assert [r.path for r in model_server.requests] == ["/embedding"]
    assert eng.stats == dict(ZERO, semantic_reuse=1)


def test_use_semantic_false(model_server):
    eng = model_server.engine(use_semantic=False)
    eng.gateway_learn("p", "a")
    assert model_server.requests == [] and list(eng.sem_mem) == []
    eng.sem_mem.append({"q_emb": unit(model_server.vector_for("q")), "question": "q",
                        "answer": "planted", "doc_id": None, "event": None})
    assert eng.gateway_recall("q") is None
    assert model_server.requests == []
    assert eng.gateway_recall("P") == "a"


def test_learning_twice_keeps_the_second_exact_and_both_semantic(model_server):
    eng = model_server.engine()
    eng.gateway_learn("p", "first")
    eng.gateway_learn(prompt="P.", answer="second")
    assert eng.exact_mem == {gw_key("p"): "second"}
    assert [e["answer"] for e in eng.sem_mem] == ["first", "second"]
    assert [e["question"] for e in eng.sem_mem] == ["p", "P."]
    assert eng.gateway_recall("p") == "second"
    eng.cfg.use_exact = False
    # "p" and "P." embed alike (case and full stops are ignored): the earlier wins
    assert eng.gateway_recall(prompt="p") == "first"


def test_recall_considers_entries_of_every_document(model_server, sim_vec):
    model_server.vectors.update({"chunk": Q, "Who wrote it?": Q, "who is the author": sim_vec(0.96)})
    model_server.answers["Who wrote it?"] = "Ann"
    eng = model_server.engine()
    eng.ingest("doc", "chunk")
    eng.ask("Who wrote it?", "doc")
    before = dict(eng.stats)
    assert eng.gateway_recall("who is the author") == "Ann"
    assert eng.stats == dict(before, semantic_reuse=before["semantic_reuse"] + 1)


def test_ask_without_a_document_is_served_from_a_gateway_entry(model_server, sim_vec,
                                                                recording_store):
    model_server.vectors.update({"learned": Q, "asked": sim_vec(0.96)})
    eng = model_server.engine(recording_store)
    eng.gateway_learn("learned", "G")
    rec = eng.ask("asked", context="c")
    assert rec["claim"] == "G" and rec["source"] == "meaning_memory_semantic"
    assert recording_store.events[0][0][0] == "|sem|" + sha("learned")
    # but never a question about a document
    eng.ingest("d", "x")
    assert eng.ask("asked", "d")["source"] == "model"


def test_corrections_apply_on_every_recall_and_memories_stay(model_server):
    eng = model_server.engine()
    eng.gateway_learn("p", "Paris is in Italy.")
    eng.gateway_learn("other prompt", "Paris is in Italy, they say")
    eng.correct("paris is in italy", "Paris is in France.")
    assert eng.gateway_recall("p") == "Paris is in France."
    assert eng.gateway_recall("p") == "Paris is in France."
    eng.cfg.use_exact = False
    assert eng.gateway_recall("other prompt") == "Paris is in France."
    assert eng.stats == dict(ZERO, exact_reuse=2, semantic_reuse=1, corrections_applied=3)
    assert eng.exact_mem[gw_key("p")] == "Paris is in Italy."
    assert [e["answer"] for e in eng.sem_mem] == ["Paris is in Italy.",
                                                 "Paris is in Italy, they say"]


def test_recall_returns_the_stored_object_without_correction(model_server):
    eng = model_server.engine()
    answer = "".join(["stored ", "answer"])
    eng.exact_mem[gw_key("p")] = answer
    assert eng.gateway_recall("p") is answer


def test_hit_stays_counted_when_correction_fails(model_server):
    eng = model_server.engine()
    eng.gateway_learn("p", "a")
    eng.corrections["x"] = {"to": "no scope"}
    with pytest.raises(KeyError):
        eng.gateway_recall("p")
    assert eng.stats == dict(ZERO, exact_reuse=1)


def test_gateway_hits_can_push_the_avoided_share_above_100(model_server):
    eng = model_server.engine(use_semantic=False)
    eng.ask("a", context="c")
    eng.ask("b", context="c")
    eng.gateway_learn("p", "x")
    for _ in range(3):
        eng.gateway_recall("p")
    s = eng.summary()
    assert s["requests"] == 2 and s["exact_reuse"] == 3
    assert s["calls_avoided_pct"] == 150.0


def test_foreign_entry_without_q_emb_fails_the_search(model_server):
    eng = model_server.engine()
    eng.sem_mem.append({"question": "x", "answer": "y"})
    with pytest.raises(KeyError):
        eng.gateway_recall("p")
    assert eng.stats == ZERO


def test_failing_embedding_on_recall_propagates(model_server):
    eng = model_server.engine()
    eng.gateway_learn("p", "a")
    model_server.set_status(500, path="/embedding")
    with pytest.raises(Exception):
        eng.gateway_recall("q")
    assert eng.gateway_recall("p") == "a"


def test_duck_typed_store(model_server):
    store = types.SimpleNamespace(docs={}, exact={}, sem=[], corrections={},
                                  record_event=None)
    eng = qorvane_reuse.ReuseEngine(model_server.config(), store)
    eng.gateway_learn("p", "a")
    assert store.exact == {gw_key("p"): "a"} and len(store.sem) == 1
    assert eng.gateway_recall("P") == "a"
    eng.cfg.use_exact = False
    assert eng.gateway_recall("p") == "a"


def test_gateway_shares_memories_and_counters_between_engines_on_one_store(model_server):
    store = qorvane_reuse.MemStore()
    a = model_server.engine(store)
    b = model_server.engine(store)
    a.gateway_learn("p", "x")
    assert b.gateway_recall("p") == "x"
    assert a.stats["exact_reuse"] == 0 and b.stats["exact_reuse"] == 1


@pytest.mark.parametrize("asked, limit", [
    ("learned", 50),    # exact step: no server traffic, so little noise
    ("close", 250),     # semantic step: the server's threads allocate too
])
def test_recalls_do_not_leak(model_server, monkeypatch, asked, limit):
    """A leak of one block per recall would show as 500 in every window."""
    monkeypatch.setattr(model_server, "_record", lambda req: None)
    model_server.vectors.update({"learned": Q, "close": [0.99, 0.1]})
    eng = model_server.engine()
    prompt = "".join(["lear", "ned"])
    answer = "".join(["the ", "answer"])
    eng.gateway_learn(prompt, answer)
    asked = "".join(asked)  # a fresh object of our own
    refs = [sys.getrefcount(x) for x in (prompt, answer, asked)]

    def recall():
        assert eng.gateway_recall(asked) is answer

    for _ in range(50):
        recall()
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(500):
            recall()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < limit
    assert [sys.getrefcount(x) for x in (prompt, answer, asked)] == refs
