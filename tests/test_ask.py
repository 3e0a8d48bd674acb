"""The question pipeline: exact, semantic and model tiers, end to end."""

import gc
import json
import math
import subprocess
import sys
import types

import pytest

import qorvane_reuse
from store_table import store_kind  # noqa: F401  (each test over MemStore, SQLite and Redis)
from fake_model_server import token_count
from reference import PREFIX, norm, prompt, sha, unit

Q = [1.0, 0.0, 0.0, 0.0]
EXACT_NOTE = "exact recurrence, reuse verified, no model call"


def key(ctx_hash, question):
    return ctx_hash + "|" + sha(norm(question))


def entry(q_emb, question, answer, doc_id=None):
    return {"q_emb": q_emb, "question": question, "answer": answer, "doc_id": doc_id, "event": None}


def cell(c, note):
    return {"cell": c, "note": note}


def paths(model_server):
    return [r.path for r in model_server.requests]


@pytest.fixture(autouse=True)
def no_contract(monkeypatch):
    monkeypatch.setattr(qorvane_reuse, "qv", None)


WRONG = "Paris is in Italy."
RIGHT = "Paris is in France."


# --------------------------------------------------------- model tier


@pytest.mark.parametrize("corrected", [False, True])
def test_model_answer_over_a_provided_context(model_server, recording_store, corrected):
    q = "Where is Paris?"
    model_server.answers[q] = "  " + WRONG + " \n"
    eng = model_server.engine(recording_store)
    if corrected:
        eng.correct("paris is in italy", RIGHT)
    rec = eng.ask(q, context="ctx")

    claim = RIGHT if corrected else WRONG
    route, source = ("REVIEW", "correction_memory") if corrected else ("ACCEPT", "model")
    n = token_count(prompt("ctx", q))
    trace = [cell("ObjectCell", "question for doc -"),
             cell("ModelCell", "model answered over provided context (%d prompt tokens)" % n)]
    if corrected:
        trace.append(cell("CorrectionMemoryCell", "correction %r -> %r" % (WRONG, RIGHT)))
    trace.append(cell("RouterCell", "route " + route))
    assert rec == {"question": q, "claim": claim, "confidence": 80, "route": route,
                   "source": source, "provenance": {"input": "ask", "model": "llama8b"},
                   "trace": trace, "doc_id": None}
    assert list(rec["provenance"]) == ["input", "model"]
    assert eng.stats == {"requests": 1, "model_calls": 1, "exact_reuse": 0, "semantic_reuse": 0,
                         "reviews": 0, "escalations": 0, "corrections_applied": int(corrected),
                         "context_tokens": n}
    k = key(sha("ctx"), q)
    assert len(k) == 129
    assert eng.exact_mem == {k: claim}
    assert list(eng.sem_mem) == [entry(unit(model_server.vector_for(q)), q, claim)]
    assert [list(e) for e in eng.sem_mem] == [["q_emb", "question", "answer", "doc_id", "event"]]
    assert recording_store.events == [((k, claim, source, route, [1, 2, 4]), {"is_new": True})]
    # semantic memory was empty and there is no routing: embed after the completion
    reqs = model_server.requests
    assert [r.path for r in reqs] == ["/completion", "/embedding"]
    assert reqs[0].json == {"prompt": prompt("ctx", q), "n_predict": 24, "temperature": 0.0,
                            "top_p": 1.0, "seed": 42, "cache_prompt": False}
    assert reqs[1].json == {"content": PREFIX + q}


def test_corrected_model_answer_is_served_corrected_later(model_server):
    model_server.answers["q"] = WRONG
    eng = model_server.engine()
    eng.correct(WRONG, RIGHT)
    eng.ask("q", context="c")
    rec = eng.ask("Q", context="c")
    assert (rec["claim"], rec["route"], rec["source"]) == (RIGHT, "REUSE_VERIFIED",
                                                          "meaning_memory_exact")
    assert eng.stats["corrections_applied"] == 1


def test_model_answer_over_a_routed_document(model_server, recording_store, sim_vec):
    model_server.vectors.update({"alpha": sim_vec(0.9), "beta": sim_vec(0.1), "Which?": Q})
    model_server.answers["Which?"] = "A"
    eng = model_server.engine(recording_store)
    eng.ingest("doc", "alpha\n\nbeta")
    model_server.clear_requests()
    rec = eng.ask("Which?", "doc")
    n = token_count(prompt("alpha", "Which?"))
    assert rec["trace"] == [
        cell("ObjectCell", "question for doc doc"),
        cell("RouterCell", "best chunk clear (sim 0.900, margin 0.800), route top-1"),
        cell("ModelCell", "model answered over top1 context (%d prompt tokens)" % n),
        cell("RouterCell", "route ACCEPT")]
    reqs = model_server.requests
    assert [r.path for r in reqs] == ["/embedding", "/completion"]  # one embedding, reused
    assert reqs[1].prompt == prompt("alpha", "Which?")
    k = key(sha("alpha\n\nbeta"), "Which?")
    assert eng.exact_mem == {k: "A"}
    assert list(eng.sem_mem) == [entry(Q, "Which?", "A", "doc")]
    assert recording_store.events[0][0][0] == k


def test_escalation_and_missing_document_reach_the_prompt(model_server, sim_vec):
    model_server.vectors.update({"x": sim_vec(0.1), "y": sim_vec(0.2), "q": Q})
    eng = model_server.engine()
    eng.ingest("doc", "  x \n y ")
    model_server.clear_requests()
    rec = eng.ask("q", "doc")
    assert model_server.requests[1].prompt == prompt("x\n\ny", "q")
    assert rec["trace"][2]["note"].startswith("model answered over escalate context")
    assert eng.stats["escalations"] == 1
    model_server.clear_requests()
    rec = eng.ask("q", "nowhere")
    assert model_server.requests[1].prompt == prompt("", "q")
    assert [e["cell"] for e in rec["trace"]] == ["ObjectCell", "ModelCell", "RouterCell"]
    assert rec["trace"][1]["note"].startswith("model answered over none context")


# ----------------------------------------------------------- exact tier


@pytest.mark.parametrize("corrected", [False, True])
def test_exact_hit(model_server, recording_store, corrected):
    model_server.answers["Where is Paris?"] = WRONG
    eng = model_server.engine(recording_store)
    eng.ingest("d", "some document")
    eng.ask("Where is Paris?", "d")
    stored = eng.exact_mem.copy()
    if corrected:
        eng.correct("paris is in italy", RIGHT)
    model_server.clear_requests()
    rec = eng.ask("where is paris?", doc_id="d")

    claim = RIGHT if corrected else WRONG
    route, source = ("REVIEW", "correction_memory") if corrected else (
        "REUSE_VERIFIED", "meaning_memory_exact")
    trace = [cell("ObjectCell", "question for doc d"), cell("MemoryCell", EXACT_NOTE)]
    if corrected:
        trace.append(cell("CorrectionMemoryCell", "correction %r -> %r" % (WRONG, RIGHT)))
    assert rec == {"question": "where is paris?", "claim": claim, "confidence": 99,
                   "route": route, "source": source,
                   "provenance": {"input": "ask", "memory": "exact"}, "trace": trace,
                   "doc_id": "d"}
    assert model_server.requests == []
    assert eng.stats["requests"] == 2 and eng.stats["model_calls"] == 1
    assert eng.stats["exact_reuse"] == 1
    assert eng.stats["corrections_applied"] == int(corrected)
    k = key(sha("some document"), "Where is Paris?")
    assert recording_store.events[1] == ((k, claim, source, route, [1, 3, 4]), {"is_new": False})
    assert eng.exact_mem == stored and len(eng.sem_mem) == 1  # nothing written


def test_exact_hit_returns_the_stored_answer_object(model_server):
    eng = model_server.engine()
    answer = "".join(["stored ", "answer"])
    eng.exact_mem[key(sha("c"), "q")] = answer
    assert eng.ask("q", context="c")["claim"] is answer


@pytest.mark.parametrize("variant, hit", [
    ("what is the capital of france", True),
    ("WHAT IS THE CAPITAL OF FRANCE", True),
    ("  What is the capital,of France.  ", True),
    ("What\tis the\n capital of France", True),
    ("What is the capital of France?", False),
    ("What is the capital of Frnce", False),
])
def test_exact_tier_matches_normalised_questions(model_server, variant, hit):
    eng = model_server.engine(use_semantic=False)
    eng.ask("What is the capital, of France.", context="ctx")
    model_server.clear_requests()
    rec = eng.ask(variant, context="ctx")
    assert (rec["source"] == "meaning_memory_exact") is hit
    assert paths(model_server) == ([] if hit else ["/completion"])


@pytest.mark.parametrize("first, second, hit", [
    # (doc_id, context, document texts to ingest as {doc_id: text}) per ask
    (("m1", None), ("m2", None), True),             # missing documents share ""
    (("d1", None), ("d2", None), True),             # identical texts share a hash
    (("d1", None), ("d3", None), False),            # different text
    ((None, "c1"), (None, "c2"), False),            # different context
    ((None, "c1"), ("", "c1"), True),               # "" is no document
    ((None, None), (None, ""), True),               # both hash the empty text
    (("d1", "c1"), ("d1", "c2"), True),             # context ignored with a document
    (("d1", None), (None, "same text"), True),      # doc hash == sha of the text
])
def test_context_hash_decides_exact_sharing(model_server, first, second, hit):
    eng = model_server.engine(use_semantic=False, use_routing=False)
    eng.ingest("d1", "same text")
    eng.ingest("d2", "same text")
    eng.ingest("d3", "other text")
    eng.ask("q", *first)
    model_server.clear_requests()
    rec = eng.ask("q", *second)
    assert (rec["source"] == "meaning_memory_exact") is hit
    assert len(model_server.requests) == (0 if hit else 1)


@pytest.mark.parametrize("doc_id, context, ctx_hash, first_note, label", [
    ("d", None, sha("doc text"), "question for doc d", "top1"),
    ("d", "ignored", sha("doc text"), "question for doc d", "top1"),
    ("missing", "ignored", "", "question for doc missing", "none"),
    ("", "c", sha("c"), "question for doc -", "provided"),
    (None, "c", sha("c"), "question for doc -", "provided"),
    (None, None, sha(""), "question for doc -", "provided"),
    (None, "", sha(""), "question for doc -", "provided"),
    ("nohash", None, "", "question for doc nohash", "top1"),
])
def test_context_hash_and_first_note(model_server, recording_store, doc_id, context, ctx_hash,
                                     first_note, label):
    model_server.vectors.update({"q": Q, "doc text": Q})
    eng = model_server.engine(recording_store, use_semantic=False)
    eng.ingest("d", "doc text")
    eng.docs["nohash"] = {"chunks": ["doc text"], "emb": [eng.docs["d"]["emb"][0]]}
    rec = eng.ask("q", doc_id, context)
    k = key(ctx_hash, "q")
    assert len(k) == (65 if ctx_hash == "" else 129)
    assert list(eng.exact_mem) == [k]
    assert recording_store.events[0][0][0] == k
    assert rec["trace"][0] == cell("ObjectCell", first_note)
    assert rec["trace"][-2]["note"].startswith("model answered over %s context" % label)
    expected_ctx = {"top1": "doc text", "none": "", "provided": context or ""}[label]
    assert model_server.requests_for("/completion")[-1].prompt == prompt(expected_ctx, "q")


# -------------------------------------------------------- semantic tier


@pytest.mark.parametrize("corrected", [False, True])
@pytest.mark.parametrize("doc_id, context", [(None, "ctx"), ("d", None)])
def test_semantic_hit(model_server, recording_store, sim_vec, doc_id, context, corrected):
    model_server.vectors.update({"first question": Q, "second question": sim_vec(0.957),
                                 "the doc": sim_vec(0.9)})
    model_server.answers["first question"] = WRONG
    eng = model_server.engine(recording_store)
    eng.ingest("d", "the doc")
    eng.ask("first question", doc_id, context)
    if corrected:
        eng.correct(WRONG, RIGHT)
    before = (dict(eng.exact_mem), list(eng.sem_mem))
    model_server.clear_requests()
    rec = eng.ask("second question", doc_id, context)

    claim = RIGHT if corrected else WRONG
    route, source = ("REVIEW", "correction_memory") if corrected else (
        "REUSE_VERIFIED", "meaning_memory_semantic")
    trace = [cell("ObjectCell", "question for doc %s" % (doc_id or "-")),
             cell("MemoryCell", "semantic match sim 0.957, reuse verified, no model call")]
    if corrected:
        trace.append(cell("CorrectionMemoryCell", "correction %r -> %r" % (WRONG, RIGHT)))
    assert rec == {"question": "second question", "claim": claim, "confidence": 95,
                   "route": route, "source": source,
                   "provenance": {"input": "ask", "memory": "semantic"}, "trace": trace,
                   "doc_id": doc_id}
    assert [r.content for r in model_server.requests] == [PREFIX + "second question"]
    skey = (doc_id or "") + "|sem|" + sha("first question")
    assert recording_store.events[-1] == ((skey, claim, source, route, [1, 3, 4]),
                                          {"is_new": False})
    assert eng.stats["semantic_reuse"] == 1 and eng.stats["model_calls"] == 1
    assert eng.stats["requests"] == 2 and eng.stats["reviews"] == 0
    assert (dict(eng.exact_mem), list(eng.sem_mem)) == before


@pytest.mark.parametrize("sim, cfg, outcome, confidence", [
    (1.0, {}, "hit", 100),
    (0.96, {}, "hit", 96),
    (0.92, {}, "hit", 92),                       # threshold is inclusive
    (0.92, {"semantic_threshold": math.nextafter(0.92, 1)}, "review", None),
    (0.9, {}, "review", None),                   # 0.92 - 0.02 is inclusive
    (0.91, {}, "review", None),
    (0.8999, {}, "model", None),
    (0.5, {}, "model", None),
    (0.57, {"semantic_threshold": 0.5}, "hit", 56),   # 56.99999... truncates
    (0.6, {"semantic_threshold": 0.9, "review_band": 0.4}, "review", None),
    (0.6, {"review_band": 0.0}, "model", None),
])
def test_semantic_threshold_and_review_band(model_server, sim_vec, sim, cfg, outcome, confidence):
    model_server.vectors.update({"old": Q, "new": sim_vec(sim)})
    eng = model_server.engine(**cfg)
    eng.ask("old", context="c")
    model_server.clear_requests()
    rec = eng.ask("new", context="c")
    notes = [e["note"] for e in rec["trace"]]
    if outcome == "hit":
        assert rec["confidence"] == confidence and rec["source"] == "meaning_memory_semantic"
        assert paths(model_server) == ["/embedding"]
        assert eng.stats["semantic_reuse"] == 1 and len(eng.sem_mem) == 1
        return
    assert rec["route"] == "ACCEPT" and rec["confidence"] == 80 and rec["source"] == "model"
    assert paths(model_server) == ["/embedding", "/completion"]
    assert eng.stats["semantic_reuse"] == 0 and eng.stats["model_calls"] == 2
    assert len(eng.sem_mem) == 2 and eng.sem_mem[1]["question"] == "new"
    review_note = "semantic near match sim %.3f in review band, verify with model" % sim
    if outcome == "review":
        assert eng.stats["reviews"] == 1
        assert [e["cell"] for e in rec["trace"]] == [
            "ObjectCell", "MemoryCell", "ModelCell", "RouterCell"]
        assert notes[1] == review_note
    else:
        assert eng.stats["reviews"] == 0
        assert [e["cell"] for e in rec["trace"]] == ["ObjectCell", "ModelCell", "RouterCell"]


def test_review_with_a_correction_and_routing(model_server, recording_store, sim_vec):
    model_server.vectors.update({"old": Q, "new": sim_vec(0.9), "chunk": sim_vec(0.8)})
    model_server.answers["new"] = WRONG
    eng = model_server.engine(recording_store)
    eng.ingest("d", "chunk")
    eng.ask("old", "d")
    eng.correct(WRONG, RIGHT)
    model_server.clear_requests()
    rec = eng.ask("new", "d")
    assert [e["cell"] for e in rec["trace"]] == [
        "ObjectCell", "MemoryCell", "RouterCell", "ModelCell", "CorrectionMemoryCell",
        "RouterCell"]
    assert rec["trace"][-1]["note"] == "route REVIEW"
    assert (rec["claim"], rec["source"], rec["confidence"]) == (RIGHT, "correction_memory", 80)
    assert paths(model_server) == ["/embedding", "/completion"]
    assert eng.sem_mem[1] == entry(unit(sim_vec(0.9)), "new", RIGHT, "d")
    assert recording_store.events[-1][1] == {"is_new": True}


@pytest.mark.parametrize("entries, doc_id, served", [
    # entries: (doc_id, answer) in memory order, all at similarity 1.0
    ([("A", "a"), (None, "g")], None, "a"),
    ([(None, "g"), ("A", "a")], None, "g"),
    ([(None, "g"), ("A", "a")], "A", "a"),
    ([("A", "a1"), ("A", "a2")], "A", "a1"),
    ([("A", "a"), (None, "g")], "B", None),
    ([(None, "g")], "B", None),
    ([("B", "b")], "", "b"),
])
def test_semantic_search_scope_and_ties(model_server, recording_store, entries, doc_id, served):
    model_server.vectors["asked"] = [0.0, 2.0]
    eng = model_server.engine(recording_store, use_routing=False)
    for i, (d, a) in enumerate(entries):
        eng.sem_mem.append(entry([0.0, 1.0], "stored %d" % i, a, d))
    model_server.answers["asked"] = "from model"
    rec = eng.ask("asked", doc_id)
    if served is None:
        assert rec["claim"] == "from model" and paths(model_server) == ["/embedding", "/completion"]
        return
    assert rec["claim"] == served
    i = [a for _, a in entries].index(served)
    assert recording_store.events[0][0][0] == (doc_id or "") + "|sem|" + sha("stored %d" % i)


def test_entry_at_minus_one_is_never_served(model_server):
    model_server.vectors["asked"] = [1.0, 0.0]
    eng = model_server.engine(semantic_threshold=-5.0, review_band=0.0)
    eng.sem_mem.append(entry([-1.0, 0.0], "opposite", "never"))
    rec = eng.ask("asked", context="c")
    assert rec["source"] == "model" and eng.stats["semantic_reuse"] == 0


# --------------------------------------------------------------- switches


def test_use_exact_false_neither_reads_nor_writes_but_keys_the_hook(model_server, recording_store):
    eng = model_server.engine(recording_store, use_exact=False, use_semantic=False)
    k = key(sha("c"), "q")
    eng.exact_mem[k] = "planted"
    rec = eng.ask("q", context="c")
    assert rec["source"] == "model" and eng.exact_mem == {k: "planted"}
    assert recording_store.events[0][0][0] == k
    assert paths(model_server) == ["/completion"]


def test_use_semantic_false_skips_embedding_without_routing(model_server):
    eng = model_server.engine(use_semantic=False)
    eng.sem_mem.append(entry(unit(model_server.vector_for("q")), "q", "planted"))
    rec = eng.ask("q", context="c")
    assert rec["source"] == "model" and paths(model_server) == ["/completion"]
    assert len(eng.sem_mem) == 1


def test_use_semantic_false_still_embeds_for_routing(model_server):
    eng = model_server.engine(use_semantic=False)
    eng.ingest("d", "text")
    model_server.clear_requests()
    eng.ask("q", "d")
    assert paths(model_server) == ["/embedding", "/completion"]
    assert list(eng.sem_mem) == []


def test_use_routing_false_sends_the_callers_context_but_keys_on_the_document(model_server):
    eng = model_server.engine(use_routing=False)
    eng.ingest("d", "document text")
    model_server.clear_requests()
    rec = eng.ask("q", "d", "mine")
    assert model_server.requests[0].prompt == prompt("mine", "q")
    assert paths(model_server) == ["/completion", "/embedding"]
    assert rec["trace"][1]["note"].startswith("model answered over provided context")
    assert list(eng.exact_mem) == [key(sha("document text"), "q")]
    model_server.clear_requests()
    assert eng.ask("Q", "d")["source"] == "meaning_memory_exact"
    assert model_server.requests == []


def test_configuration_is_read_at_each_call(model_server):
    eng = model_server.engine()
    eng.cfg.accept_conf = 61.5
    eng.cfg.use_semantic = False
    rec = eng.ask("q", context="c")
    assert rec["confidence"] == 61.5 and paths(model_server) == ["/completion"]
    eng.cfg.use_exact = False
    assert eng.ask("q", context="c")["source"] == "model"


def test_custom_config_object_and_duck_typed_store(model_server):
    cfg = types.SimpleNamespace(
        completion_url=model_server.completion_url, embedding_url=model_server.embedding_url,
        n_predict=5, terse=True, use_exact=True, use_semantic=True, use_routing=True,
        semantic_threshold=0.92, review_band=0.02, route_top_k=2, margin_hi=0.04,
        sim_floor=0.35, accept_conf=70)
    events = []
    store = types.SimpleNamespace(docs={}, exact={}, sem=[], corrections={},
                                  record_event=lambda *a, **kw: events.append((a, kw)))
    eng = qorvane_reuse.ReuseEngine(cfg, store)
    eng.ingest("d", "a\n\nb")
    assert store.docs["d"]["chunks"] == ["a", "b"]
    r1 = eng.ask("q", "d")
    r2 = eng.ask("Q", "d")
    r3 = eng.ask("q.", "d")
    assert (r1["confidence"], r2["source"], r3["source"]) == (70, "meaning_memory_exact",
                                                             "meaning_memory_exact")
    assert type(store.sem) is list and len(store.sem) == 1 and len(store.exact) == 1
    assert [kw for _, kw in events] == [{"is_new": True}, {"is_new": False}, {"is_new": False}]
    assert model_server.requests_for("/completion")[0].json["n_predict"] == 5


class Offline(qorvane_reuse.ReuseEngine):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.log = []

    def _embed(self, text):
        self.log.append(("embed", text))
        return [1.0, 0.0]

    def _call(self, context, question):
        self.log.append(("call", context, question))
        return "offline answer", 7


def test_subclass_overrides_of_embed_and_call_are_honoured(refused_url):
    cfg = qorvane_reuse.ReuseConfig(completion_url=refused_url + "/completion",
                                    embedding_url=refused_url + "/embedding")
    eng = Offline(cfg)
    rec = eng.ask("q", context="c")
    assert rec["claim"] == "offline answer" and eng.stats["context_tokens"] == 7
    assert eng.log == [("call", "c", "q"), ("embed", "q")]
    assert eng.ask("other", context="zzz")["source"] == "meaning_memory_semantic"


def test_instance_overrides_of_embed_and_call_are_honoured(refused_url):
    cfg = qorvane_reuse.ReuseConfig(completion_url=refused_url + "/completion",
                                    embedding_url=refused_url + "/embedding")
    eng = qorvane_reuse.ReuseEngine(cfg)
    eng._call = lambda context, question: ("inst", 3)
    eng._embed = lambda text: [0.0, 1.0]
    assert eng.ask("q", context="c")["claim"] == "inst"
    assert eng.sem_mem[0]["q_emb"] == [0.0, 1.0]


# The engine's own descriptor is dropped from the class and new objects of
# its size are made until one lands at its old address (the allocator hands
# a freed block out again at once): the engine must still call the
# replacement, never mistake it for its own method.
CLASS_REPLACEMENT = """
import functools, json, sys
import qorvane_reuse as q
eng = q.ReuseEngine(q.ReuseConfig(embedding_url=sys.argv[1] + "/embedding"))
calls = []
fake = lambda text: calls.append(text) or [1.0, 0.0]
addr = id(vars(q.ReuseEngine)["_embed"])
q.ReuseEngine._embed = None
pool = [functools.partial(fake) for _ in range(20000)]
same = [p for p in pool if id(p) == addr]
q.ReuseEngine._embed = same[0] if same else pool[0]
try:
    outcome = eng.ingest("d", "text")
except Exception as exc:
    outcome = type(exc).__name__
print(json.dumps({"address_reused": bool(same), "outcome": outcome, "calls": calls}))
"""


def test_replaced_class_method_is_called_even_at_the_old_address(refused_url):
    proc = subprocess.run([sys.executable, "-c", CLASS_REPLACEMENT, refused_url],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert (out["outcome"], out["calls"]) == (1, ["text"]), out


# --------------------------------------------------------------- failures


def test_unreachable_server_counts_the_request_and_stores_nothing(refused_url, recording_store):
    cfg = qorvane_reuse.ReuseConfig(completion_url=refused_url + "/completion",
                                    embedding_url=refused_url + "/embedding")
    eng = qorvane_reuse.ReuseEngine(cfg, recording_store)
    with pytest.raises(Exception):
        eng.ask("q", context="c")
    assert eng.stats["requests"] == 1 and eng.stats["model_calls"] == 0
    assert eng.exact_mem == {} and list(eng.sem_mem) == [] and recording_store.events == []


def test_failed_completion_after_escalation_keeps_the_early_counts(model_server, sim_vec):
    model_server.vectors.update({"chunk": sim_vec(0.1), "q": Q})
    eng = model_server.engine()
    eng.ingest("d", "chunk")
    model_server.set_status(500, path="/completion")
    with pytest.raises(Exception):
        eng.ask("q", "d")
    assert eng.stats["requests"] == 1 and eng.stats["escalations"] == 1
    assert eng.stats["model_calls"] == 0 and eng.stats["context_tokens"] == 0
    assert eng.exact_mem == {} and list(eng.sem_mem) == []


def test_failed_semantic_embedding_propagates(model_server):
    eng = model_server.engine()
    eng.ask("old", context="c")
    model_server.set_status(500, path="/embedding")
    with pytest.raises(Exception):
        eng.ask("new", context="c")
    assert eng.stats["requests"] == 2 and eng.stats["model_calls"] == 1
    assert len(eng.sem_mem) == 1


@pytest.mark.parametrize("second", ["q", "other"])  # exact hit, model answer
def test_failing_event_hook_leaves_memories(model_server, second):
    class Boom(qorvane_reuse.MemStore):
        armed = False

        def record_event(self, *a, **kw):
            if self.armed:
                raise RuntimeError("hook")

    store = Boom()
    eng = model_server.engine(store, use_semantic=False)
    eng.ask("q", context="c")
    store.armed = True
    with pytest.raises(RuntimeError):
        eng.ask(second, context="c")
    assert len(eng.exact_mem) == (1 if second == "q" else 2)
    assert eng.stats["exact_reuse"] == (1 if second == "q" else 0)
    assert eng.stats["model_calls"] == (1 if second == "q" else 2)


@pytest.mark.parametrize("bad, doc_id", [
    ({"question": "x"}, None),
    ({"question": "x"}, "d"),                         # no "doc_id": fails on the skip test
    ({"q_emb": [1.0], "question": "x"}, "d"),
])
def test_foreign_semantic_entries_raise_key_error(model_server, bad, doc_id):
    eng = model_server.engine(use_routing=False)
    eng.sem_mem.append(bad)
    with pytest.raises(KeyError):
        eng.ask("q", doc_id, "c")
    assert eng.stats["requests"] == 1 and eng.stats["model_calls"] == 0
    assert eng.exact_mem == {} and len(eng.sem_mem) == 1


def test_foreign_entry_of_another_document_is_skipped_unread(model_server):
    eng = model_server.engine(use_routing=False)
    eng.sem_mem.append({"doc_id": "other"})
    assert eng.ask("q", "d", "c")["source"] == "model"


# ---------------------------------------------------------- reference leaks


def _steady(fn, n=500, windows=3):
    """Smallest growth of allocated blocks over `windows` runs of `n` calls.

    The fake server's threads allocate now and then, so one window alone is
    noisy; a real leak of even one block per call shows in every window.
    """
    for _ in range(50):
        fn()
    growth = []
    for _ in range(windows):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(n):
            fn()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def test_exact_hits_do_not_leak(model_server):
    eng = model_server.engine()
    question = "".join(["leak ", "probe?"])
    eng.ask(question, context="c")
    answer = eng.exact_mem[key(sha("c"), question)]
    refs = (sys.getrefcount(question), sys.getrefcount(answer))
    grown = _steady(lambda: eng.ask(question, context="c"))
    assert grown < 50
    assert (sys.getrefcount(question), sys.getrefcount(answer)) == refs


def test_semantic_hits_do_not_leak(model_server, monkeypatch):
    monkeypatch.setattr(model_server, "_record", lambda req: None)
    model_server.vectors.update({"base": Q, "probe": [0.99, 0.1]})
    eng = model_server.engine()
    eng.ask("base", context="c")
    question = "".join(["pro", "be"])
    answer = eng.sem_mem[0]["answer"]
    refs = (sys.getrefcount(question), sys.getrefcount(answer))
    grown = _steady(lambda: eng.ask(question, context="other"))
    assert eng.stats["semantic_reuse"] == 1550
    assert grown < 250  # one embedding request per call: the server adds noise
    assert (sys.getrefcount(question), sys.getrefcount(answer)) == refs
