"""Reference leaks in the engine's public operations.

Every operation is repeated many times, hits, misses and failures alike.
After a warm-up and a collection, the interpreter's count of allocated
blocks and the reference counts of the objects handed to the operation must
come back to where they were: a missing decref in the extension shows up as
one block (or one reference) more per call.

The fake model server runs in this process, so its own bookkeeping is
cleared before each measurement; what it allocates per request is freed when
the request ends.
"""
import gc
import sys
import threading
import time
import urllib.error

import pytest

import qorvane_reuse

ROUNDS = 300
# A leak of one block per call gives about ROUNDS blocks in every batch; the
# allowance covers the interpreter's own caches and what the in-process
# server's request threads leave behind for a while (it shrinks from batch
# to batch, where a leak grows by the same amount each time).
BLOCK_ALLOWANCE = ROUNDS // 2


_BASE_THREADS = 2  # this thread and the model server's accept loop


def fresh(text):
    """A new, non-interned string object equal to `text`."""
    return "".join(list(text))


CTX = fresh("The river Vell runs through Ardmore. Its bridge is made of granite.")
DOC = fresh("Ardmore lies on the river Vell. " * 6 + "\n\n" + "The granite bridge was built in 1802. " * 6)
QUESTION = fresh("Which river runs through Ardmore?")
PROMPT = fresh("what is the bridge made of")
ANSWER = fresh("granite")


def settle(server):
    if server is not None:
        # The server's request threads end a little after the client has its
        # answer; their frames and sockets are not the engine's.
        deadline = time.monotonic() + 5
        while threading.active_count() > _BASE_THREADS and time.monotonic() < deadline:
            time.sleep(0.005)
        server.clear_requests()
    for _ in range(3):
        gc.collect()


def measure(call, watched, server=None, rounds=ROUNDS, batches=3):
    """Runs `call` until steady, then `batches` times `rounds` more times.

    Returns (the smallest growth in allocated blocks over one batch,
    {name: growth in refcount over the last batch}).  A real leak grows
    every batch; the interpreter's one-off caches grow one at most.
    `call` may raise; the exception is dropped each time.
    """
    def run(n):
        for _ in range(n):
            try:
                call()
            except Exception:  # noqa: BLE001 - failures are part of the check
                pass

    run(rounds)
    growth = []
    refs = {}
    for _ in range(batches):
        settle(server)
        refs0 = {name: sys.getrefcount(obj) for name, obj in watched.items()}
        blocks0 = sys.getallocatedblocks()
        run(rounds)
        settle(server)
        growth.append(sys.getallocatedblocks() - blocks0)
        refs1 = {name: sys.getrefcount(obj) for name, obj in watched.items()}
        refs = {k: refs1[k] - refs0[k] for k in refs0 if refs1[k] != refs0[k]}
    return min(growth), refs


def assert_no_leak(call, watched, server=None):
    blocks, refs = measure(call, watched, server)
    assert refs == {}, f"reference counts grew by {refs} over {ROUNDS} calls"
    # Under PYTHONMALLOC=malloc the interpreter counts no blocks (always 0).
    assert blocks < BLOCK_ALLOWANCE, f"{blocks} blocks more after {ROUNDS} calls, in every batch"


# -- module level: construction and helpers --------------------------------

KW = {"n_predict": 7, "semantic_threshold": 0.5, "unknown_keyword": object()}

MODULE_CALLS = [
    ("ReuseConfig", lambda: qorvane_reuse.ReuseConfig(**KW)),
    ("ReuseConfig_positional", lambda: qorvane_reuse.ReuseConfig(1)),
    ("MemStore", lambda: qorvane_reuse.MemStore()),
    ("MemStore_cap", lambda: qorvane_reuse.MemStore(3)),
    ("default_store", lambda: qorvane_reuse.default_store()),
    ("ReuseEngine_default", lambda: qorvane_reuse.ReuseEngine()),
    ("ReuseEngine_given", lambda: qorvane_reuse.ReuseEngine(CFG, STORE)),
    ("ReuseEngine_false_config", lambda: qorvane_reuse.ReuseEngine({}, None)),
    ("ReuseEngine_bad_kw", lambda: qorvane_reuse.ReuseEngine(nonsense=1)),
    ("_norm", lambda: qorvane_reuse._norm(QUESTION)),
    ("_norm_not_string", lambda: qorvane_reuse._norm(12)),
    ("_sha", lambda: qorvane_reuse._sha(QUESTION)),
    ("_sha_not_string", lambda: qorvane_reuse._sha(12)),
    ("_cos", lambda: qorvane_reuse._cos(VEC_A, VEC_B)),
    ("_cos_bad_element", lambda: qorvane_reuse._cos(VEC_A, ["x", None])),
    ("_cos_not_sequence", lambda: qorvane_reuse._cos(VEC_A, 5)),
    ("MemStore.record_event", lambda: STORE.record_event("k", ANSWER, "model", "ACCEPT", [], is_new=True)),
]

CFG = qorvane_reuse.ReuseConfig()
STORE = qorvane_reuse.MemStore()
VEC_A = [0.6, 0.8, 0.0]
VEC_B = [0.8, 0.6, 1.0, 2.0]


@pytest.mark.parametrize("name,call", MODULE_CALLS, ids=[c[0] for c in MODULE_CALLS])
def test_module_calls(name, call):
    assert_no_leak(call, {"QUESTION": QUESTION, "ANSWER": ANSWER, "CFG": CFG, "STORE": STORE,
                          "VEC_A": VEC_A, "VEC_B": VEC_B, "KW": KW})


# -- engine operations against the fake model server -----------------------

def learned_engine(server, **kw):
    """An engine over a store of capacity 4 that knows one document and one prompt."""
    eng = qorvane_reuse.ReuseEngine(server.config(**kw), qorvane_reuse.MemStore(4))
    eng.ingest("doc", DOC)
    eng.gateway_learn(PROMPT, ANSWER)
    eng.ask(QUESTION, context=CTX)
    eng.correct("never said", "corrected")
    return eng


def engine_calls():
    """(id, fault setter or None, engine options, call(eng))."""
    def status500(s):
        s.set_status(500)

    def bad_json(s):
        s.set_raw_body(b"{not json")

    def reset(s):
        s.set_reset()

    def wrong_embedding(s):
        s.set_raw_body(b'{"embedding": ["a", 1]}', path="/embedding")

    def wrong_completion(s):
        s.set_raw_body(b'["not", "an", "object"]', path="/completion")

    def missing_embedding(s):
        s.set_raw_body(b'{"vec": [1]}', path="/embedding")

    never = {"semantic_threshold": 2.0, "use_exact": False}
    return [
        ("ingest", None, {}, lambda e: e.ingest("doc", CTX)),
        ("ingest_500", status500, {}, lambda e: e.ingest("doc2", DOC)),
        ("ingest_reset", reset, {}, lambda e: e.ingest("doc2", DOC)),
        ("ingest_missing_key", missing_embedding, {}, lambda e: e.ingest("doc2", DOC)),
        ("ingest_not_string", None, {}, lambda e: e.ingest("doc2", 42)),
        ("ask_exact_hit", None, {}, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_semantic_hit", None, {"use_exact": False}, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_model_context", None, never, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_model_doc", None, never, lambda e: e.ask(QUESTION, doc_id="doc")),
        ("ask_model_unknown_doc", None, never, lambda e: e.ask(QUESTION, doc_id="nowhere")),
        ("ask_model_no_memory", None, {"use_exact": False, "use_semantic": False},
         lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_500", status500, never, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_bad_json", bad_json, never, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_reset", reset, never, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_wrong_embedding", wrong_embedding, never, lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_wrong_completion", wrong_completion, {"use_exact": False, "use_semantic": False},
         lambda e: e.ask(QUESTION, context=CTX)),
        ("ask_question_not_string", None, {"use_exact": False, "use_semantic": False},
         lambda e: e.ask(42, context=CTX)),
        ("correct", None, {}, lambda e: e.correct("never said", "corrected")),
        ("correct_applied", None, {}, lambda e: (e.correct(ANSWER, "basalt"), e.gateway_recall(PROMPT),
                                                 e.correct(ANSWER, ANSWER))),
        ("gateway_recall_exact", None, {}, lambda e: e.gateway_recall(PROMPT)),
        ("gateway_recall_semantic", None, {"use_exact": False}, lambda e: e.gateway_recall(PROMPT)),
        ("gateway_recall_miss", None, {"use_exact": False, "semantic_threshold": 2.0},
         lambda e: e.gateway_recall(PROMPT)),
        ("gateway_recall_500", status500, {"use_exact": False}, lambda e: e.gateway_recall(PROMPT)),
        ("gateway_recall_bad_json", bad_json, {"use_exact": False}, lambda e: e.gateway_recall(PROMPT)),
        ("gateway_learn", None, {}, lambda e: e.gateway_learn(PROMPT, ANSWER)),
        ("gateway_learn_500", status500, {}, lambda e: e.gateway_learn(PROMPT, ANSWER)),
        ("gateway_learn_wrong_embedding", wrong_embedding, {}, lambda e: e.gateway_learn(PROMPT, ANSWER)),
        ("summary", None, {}, lambda e: e.summary()),
    ]


ENGINE_CALLS = engine_calls()


@pytest.mark.parametrize("name,fault,opts,call", ENGINE_CALLS, ids=[c[0] for c in ENGINE_CALLS])
def test_engine_operations(model_server, name, fault, opts, call):
    eng = learned_engine(model_server, **opts)
    if fault is not None:
        fault(model_server)
    watched = {"engine": eng, "cfg": eng.cfg, "store": eng.store, "stats": eng.stats,
               "QUESTION": QUESTION, "CTX": CTX, "DOC": DOC, "PROMPT": PROMPT, "ANSWER": ANSWER}
    assert_no_leak(lambda: call(eng), watched, model_server)


def test_refused_connection(refused_url):
    cfg = qorvane_reuse.ReuseConfig(embedding_url=refused_url + "/embedding",
                                    completion_url=refused_url + "/completion", use_exact=False)
    eng = qorvane_reuse.ReuseEngine(cfg, qorvane_reuse.MemStore(4))
    eng.store.sem.append({"q_emb": [1.0], "question": "x", "answer": "y", "doc_id": None, "event": None})

    def calls():
        for call in (lambda: eng.ingest("d", DOC), lambda: eng.ask(QUESTION, context=CTX),
                     lambda: eng.gateway_recall(PROMPT), lambda: eng.gateway_learn(PROMPT, ANSWER)):
            with pytest.raises(urllib.error.URLError):
                call()

    assert_no_leak(calls, {"engine": eng, "cfg": cfg, "QUESTION": QUESTION, "DOC": DOC,
                           "PROMPT": PROMPT, "ANSWER": ANSWER})


COUNTS_BLOCKS = sys.getallocatedblocks() > 0  # 0 under PYTHONMALLOC=malloc


def test_a_leak_is_seen():
    """The measurement itself: one kept reference per call is caught."""
    kept = []
    blocks, refs = measure(lambda: kept.append(fresh("xy")), {"QUESTION": QUESTION})
    assert refs == {} and (blocks > BLOCK_ALLOWANCE or not COUNTS_BLOCKS)
    blocks, refs = measure(lambda: kept.append(QUESTION), {"QUESTION": QUESTION})
    assert refs == {"QUESTION": ROUNDS}


def test_a_leak_is_seen_next_to_the_server(model_server):
    eng = learned_engine(model_server)
    kept = []
    blocks, refs = measure(lambda: kept.append(eng._embed(fresh("a text"))), {}, model_server)
    assert blocks > BLOCK_ALLOWANCE or not COUNTS_BLOCKS
