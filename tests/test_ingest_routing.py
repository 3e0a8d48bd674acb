"""Document ingest (chunking, embedding, storing) and context routing."""

import math

import pytest
from store_table import store_kind  # noqa: F401  (each test over MemStore, SQLite and Redis)

from reference import PREFIX, sha, unit

Q = [1.0, 0.0, 0.0, 0.0]


# ----------------------------------------------------------------- ingest


@pytest.mark.parametrize("text, chunks", [
    ("A\n\nB\n\nC", ["A", "B", "C"]),
    ("line one\nline two", ["line one", "line two"]),
    ("  just one line \t", ["just one line"]),
    ("A\n\n\n\nB", ["A", "B"]),
    ("A\n\n\nB", ["A", "B"]),
    (" A \n\n\tB\t\n", ["A", "B"]),
    ("x\ny\n\nz", ["x\ny", "z"]),
    ("one para\n\n", ["one para"]),
    ("first\r\n\r\nsecond\r\n", ["first", "second"]),
    ("A\n\n\u3000\u00a0\n\nB", ["A", "B"]),
    ("\u2003wide\u2003", ["wide"]),
    ("a\n \n\t\nb", ["a", "b"]),
    ("", [""]),
    ("  \n \n\t", ["  \n \n\t"]),
    ("\n\n\n\n", ["\n\n\n\n"]),
])
def test_chunking(model_server, text, chunks):
    eng = model_server.engine()
    assert eng.ingest("d", text) == len(chunks)
    rec = eng.docs["d"]
    assert list(rec) == ["chunks", "emb", "hash"]
    assert rec["chunks"] == chunks
    assert rec["hash"] == sha(text)
    emb_reqs = model_server.requests_for("/embedding")
    assert [r.content for r in emb_reqs] == [PREFIX + c for c in chunks]
    assert model_server.requests_for("/completion") == []
    assert len(rec["emb"]) == len(chunks)
    for c, v in zip(chunks, rec["emb"]):
        assert v == pytest.approx(unit(model_server.vector_for(c)))


def test_ingest_touches_neither_memories_nor_counters(model_server):
    eng = model_server.engine()
    before = dict(eng.stats)
    eng.ingest(doc_id="d", text="A\n\nB")
    assert eng.stats == before
    assert eng.exact_mem == {} and list(eng.sem_mem) == [] and eng.corrections == {}


def test_reingest_replaces_the_whole_record(model_server):
    eng = model_server.engine()
    eng.ingest("d", "old one\n\nold two\n\nold three")
    first = eng.docs["d"]
    assert eng.ingest("d", "new text") == 1
    assert eng.docs["d"] is not first
    assert eng.docs["d"]["chunks"] == ["new text"] and eng.docs["d"]["hash"] == sha("new text")
    assert list(eng.docs) == ["d"]
    assert first["chunks"] == ["old one", "old two", "old three"]  # not edited


def test_failed_embedding_leaves_the_previous_record(model_server):
    eng = model_server.engine()
    eng.ingest("d", "keep")
    kept = eng.docs["d"]
    model_server.clear_requests()
    model_server.fail("/embedding", status=500, after=2, times=1)
    with pytest.raises(Exception):
        eng.ingest("d", "1\n\n2\n\n3\n\n4\n\n5")
    assert [r.content for r in model_server.requests_for("/embedding")] == [
        PREFIX + "1", PREFIX + "2", PREFIX + "3"]
    assert eng.docs["d"] is kept and list(eng.docs) == ["d"]


def test_failed_embedding_of_a_new_document_stores_nothing(refused_url):
    import qorvane_reuse
    eng = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(embedding_url=refused_url + "/embedding"))
    with pytest.raises(Exception):
        eng.ingest("d", "a\n\nb")
    assert "d" not in eng.docs


@pytest.mark.parametrize("text", [None, 42, b"bytes"])
def test_non_text_fails_before_any_request(model_server, text):
    eng = model_server.engine()
    with pytest.raises((TypeError, AttributeError)):
        eng.ingest("d", text)
    assert model_server.requests == [] and "d" not in eng.docs


# ---------------------------------------------------------------- routing


@pytest.fixture
def doc_engine(model_server, sim_vec):
    """Engine factory: a document whose chunk i has similarity sims[i] to Q."""

    def make(sims, **cfg):
        names = ["chunk %d" % i for i in range(len(sims))]
        for n, s in zip(names, sims):
            model_server.vectors[n] = sim_vec(s)
        eng = model_server.engine(**cfg)
        eng.ingest("doc", "\n\n".join(names))
        return eng, names

    return make


@pytest.mark.parametrize("sims, cfg, picked, label, note", [
    ((0.80, 0.78, 0.10), {}, [0, 1], "top2", "close call (margin 0.020), route top-2"),
    ((0.10, 0.90, 0.85), {}, [1], "top1",
     "best chunk clear (sim 0.900, margin 0.050), route top-1"),
    ((0.50, 0.51, 0.52), {}, [2, 1], "top2", "close call (margin 0.010), route top-2"),
    ((0.6, 0.6, 0.1), {}, [0, 1], "top2", "close call (margin 0.000), route top-2"),
    ((0.1, 0.6, 0.6), {}, [1, 2], "top2", "close call (margin 0.000), route top-2"),
    ((0.80, 0.78, 0.79), {"route_top_k": 5}, [0, 2, 1], "top3",
     "close call (margin 0.010), route top-3"),
    ((0.80, 0.78, 0.10), {"route_top_k": 1}, [0], "top1", "close call (margin 0.020), route top-1"),
    ((0.80, 0.78, 0.10), {"route_top_k": 3}, [0, 1, 2], "top3",
     "close call (margin 0.020), route top-3"),
    ((0.5,), {}, [0], "top1", "best chunk clear (sim 0.500, margin 1.500), route top-1"),
    ((0.92,), {}, [0], "top1", "best chunk clear (sim 0.920, margin 1.920), route top-1"),
    ((0.6, 0.28), {"sim_floor": 0.6}, [0], "top1",
     "best chunk clear (sim 0.600, margin 0.320), route top-1"),
    ((0.96, 0.92), {"margin_hi": 0.96 - 0.92}, [0], "top1",
     "best chunk clear (sim 0.960, margin 0.040), route top-1"),
    ((0.96, 0.92), {"margin_hi": math.nextafter(0.96 - 0.92, 1.0)}, [0, 1], "top2",
     "close call (margin 0.040), route top-2"),
    ((0.9996, 0.5), {}, [0], "top1", "best chunk clear (sim 1.000, margin 0.500), route top-1"),
    ((0.8, 0.6), {"margin_hi": 0.5, "route_top_k": 2}, [0, 1], "top2",
     "close call (margin 0.200), route top-2"),
])
def test_route_outcomes(doc_engine, sims, cfg, picked, label, note):
    eng, names = doc_engine(sims, **cfg)
    trace = [{"cell": "ObjectCell", "note": "question for doc doc"}]
    ctx, lab = eng._route_context("doc", Q, trace)
    assert (ctx, lab) == ("\n\n".join(names[i] for i in picked), label)
    assert trace == [{"cell": "ObjectCell", "note": "question for doc doc"},
                     {"cell": "RouterCell", "note": note}]
    assert eng.stats["escalations"] == 0


@pytest.mark.parametrize("sims, cfg, note", [
    ((0.30, 0.20), {}, "retrieval unsure (sim 0.300), escalate to full document"),
    ((0.2,), {}, "retrieval unsure (sim 0.200), escalate to full document"),
    ((0.1, 0.28, 0.0), {}, "retrieval unsure (sim 0.280), escalate to full document"),
    ((-0.5, -0.6), {}, "retrieval unsure (sim -0.500), escalate to full document"),
    ((0.8, 0.6), {"sim_floor": math.nextafter(0.8, 1.0)},
     "retrieval unsure (sim 0.800), escalate to full document"),
])
def test_route_escalates_to_the_whole_document_in_document_order(doc_engine, sims, cfg, note):
    eng, names = doc_engine(sims, **cfg)
    trace = []
    for n in (1, 2):
        del trace[:]
        assert eng._route_context("doc", Q, trace) == ("\n\n".join(names), "escalate")
        assert trace == [{"cell": "RouterCell", "note": note}]
        assert eng.stats["escalations"] == n


@pytest.mark.parametrize("k", [0, -1, -7])
def test_route_top_k_below_one_still_gives_the_best_chunk(doc_engine, k):
    eng, names = doc_engine((0.80, 0.78, 0.10), route_top_k=k)
    trace = []
    assert eng._route_context("doc", Q, trace) == (names[0], "top1")
    assert [e["cell"] for e in trace] == ["RouterCell"]


def test_route_reads_the_configuration_at_each_call(doc_engine):
    eng, names = doc_engine((0.80, 0.78, 0.10))
    assert eng._route_context("doc", Q, [])[1] == "top2"
    eng.cfg.margin_hi = 0.01
    assert eng._route_context("doc", Q, [])[1] == "top1"
    eng.cfg.sim_floor = 0.9
    assert eng._route_context("doc", Q, [])[1] == "escalate"


def test_escalated_context_is_rebuilt_from_stripped_chunks(model_server):
    model_server.vectors.update({"a": [0.0, 1.0], "b": [0.0, 1.0]})
    eng = model_server.engine()
    eng.ingest("doc", "  a  \n b ")
    assert eng._route_context("doc", [1.0, 0.0], []) == ("a\n\nb", "escalate")


@pytest.mark.parametrize("doc_id, record", [
    ("never", None),
    ("empty", {}),
])
def test_route_without_a_record_answers_none(model_server, doc_id, record):
    eng = model_server.engine()
    if record is not None:
        eng.docs[doc_id] = record
    trace = [{"cell": "ObjectCell", "note": "n"}]
    assert eng._route_context(doc_id, Q, trace) == ("", "none")
    assert trace == [{"cell": "ObjectCell", "note": "n"}]
    assert eng.stats["escalations"] == 0
    assert model_server.requests == []


@pytest.mark.parametrize("record, exc", [
    ({"chunks": ["a"]}, KeyError),
    ({"emb": [[1.0]]}, KeyError),
    ({"chunks": ["a", "b"], "emb": [[1.0]]}, IndexError),
])
def test_route_over_a_malformed_record_raises_without_trace(model_server, record, exc):
    eng = model_server.engine()
    eng.docs["bad"] = record
    trace = []
    with pytest.raises(exc):
        eng._route_context("bad", Q, trace)
    assert trace == [] and eng.stats["escalations"] == 0


def test_routed_context_reaches_the_prompt_in_ranking_order(doc_engine, model_server):
    eng, names = doc_engine((0.50, 0.51, 0.52))
    model_server.vectors["which?"] = list(Q)
    model_server.clear_requests()
    rec = eng.ask("which?", "doc")
    reqs = model_server.requests
    assert [r.path for r in reqs] == ["/embedding", "/completion"]
    assert reqs[0].content == PREFIX + "which?"
    assert "\n\nCONTEXT:\nchunk 2\n\nchunk 1<|eot_id|>" in reqs[1].prompt
    assert [e["note"] for e in rec["trace"][1:3]] == [
        "close call (margin 0.010), route top-2",
        "model answered over top2 context (%d prompt tokens)" % eng.stats["context_tokens"]]
