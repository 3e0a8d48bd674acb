"""Meaning event records, trace identifiers and notes, and corrections."""

import types
from collections.abc import MutableMapping

import pytest

import qorvane_reuse
from reference import sha
from store_table import store_kind  # noqa: F401  (each test over MemStore, SQLite and Redis)

CELLS = {"ObjectCell", "MemoryCell", "RouterCell", "ModelCell", "CorrectionMemoryCell"}
EVENT_KEYS = ["question", "claim", "confidence", "route", "source", "provenance", "trace", "doc_id"]


@pytest.fixture
def eng(model_server):
    return model_server.engine()


@pytest.fixture
def no_contract(monkeypatch):
    monkeypatch.setattr(qorvane_reuse, "qv", None)


class FakeContract:
    """Stands in for the contract module; records every meaning_event call."""

    def __init__(self, result=None, exc=None):
        self.calls = []
        self.result = result
        self.exc = exc

    def install(self, monkeypatch):
        mod = types.ModuleType("qv_contract")
        mod.meaning_event = self.meaning_event
        monkeypatch.setattr(qorvane_reuse, "qv", mod)
        return mod

    def meaning_event(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.exc is not None:
            raise self.exc
        if self.result is not None:
            return self.result
        return {"trace": "contract's own", "id": args[0], "claim": args[1]}


class OrderedSink(MutableMapping):
    """A mapping that is not a dict and remembers the order of assignments."""

    def __init__(self):
        self.d = {}
        self.log = []

    def __getitem__(self, k):
        return self.d[k]

    def __setitem__(self, k, v):
        self.log.append(k)
        self.d[k] = v

    def __delitem__(self, k):
        del self.d[k]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


# ------------------------------------------------------------- _event


@pytest.mark.parametrize("falsy", [None, 0, False, ""])
@pytest.mark.parametrize("args", [
    ("q?", "Paris", 99, "REUSE_VERIFIED", "meaning_memory_exact", "doc"),
    ("", "", 61.5, "ACCEPT", "model", None),
    ("Q", "x", 80, "REVIEW", "correction_memory", ""),
])
def test_event_without_contract_is_eight_keys_holding_the_inputs(eng, monkeypatch, falsy, args):
    monkeypatch.setattr(qorvane_reuse, "qv", falsy)
    question, claim, conf, route, source, doc_id = args
    prov = {"input": "ask", "model": "llama8b"}
    trace = [{"cell": "ObjectCell", "note": "question for doc -"}]
    rec = eng._event(question, claim, conf, route, source, prov, trace, doc_id)
    assert type(rec) is dict
    assert list(rec) == EVENT_KEYS
    assert rec == dict(zip(EVENT_KEYS, [question, claim, conf, route, source, prov, trace, doc_id]))
    assert rec["provenance"] is prov and rec["trace"] is trace
    assert rec["question"] is question and rec["claim"] is claim and rec["confidence"] is conf
    assert trace == [{"cell": "ObjectCell", "note": "question for doc -"}]  # _event appends nothing


def test_event_with_contract_calls_meaning_event_and_overrides_three_items(eng, monkeypatch):
    fake = FakeContract()
    fake.install(monkeypatch)
    prov = {"input": "ask", "memory": "exact"}
    trace = []
    rec = eng._event("What?", "That", 99, "REUSE_VERIFIED", "meaning_memory_exact", prov, trace, "d1")
    assert fake.calls == [(("q_" + sha("What?")[:10], "That", 99, "REUSE_VERIFIED",
                            "meaning_memory_exact"), {"provenance": prov})]
    assert fake.calls[0][1]["provenance"] is prov
    # the contract's own "trace" is replaced in place; question and doc_id follow
    assert list(rec) == ["trace", "id", "claim", "question", "doc_id"]
    assert rec["trace"] is trace
    assert rec["question"] == "What?" and rec["doc_id"] == "d1"
    assert rec["id"] == "q_" + sha("What?")[:10]


def test_event_returns_the_contract_object_itself_and_sets_items_in_order(eng, monkeypatch):
    sink = OrderedSink()
    FakeContract(result=sink).install(monkeypatch)
    trace = []
    rec = eng._event("q", "c", 80, "ACCEPT", "model", {}, trace, None)
    assert rec is sink
    assert sink.log == ["trace", "question", "doc_id"]
    assert sink.d == {"trace": trace, "question": "q", "doc_id": None}


@pytest.mark.parametrize("question", [
    "What is the capital of France?", "what is the capital of france?", "", "  spaced  ",
    "Grüße, 東京 \U0001f600", "a\x00b",
])
def test_trace_identifier_is_q_and_ten_hex_digits_of_the_raw_question(model_server, monkeypatch,
                                                                       question):
    fake = FakeContract()
    fake.install(monkeypatch)
    ids = []
    for _ in range(2):  # two engines give the same identifier
        model_server.engine()._event(question, "c", 1, "ACCEPT", "model", {}, [], None)
        ids.append(fake.calls[-1][0][0])
    assert ids[0] == ids[1] == "q_" + sha(question)[:10]
    assert len(ids[0]) == 12 and all(ch in "0123456789abcdef" for ch in ids[0][2:])


def test_trace_identifiers_differ_by_letter_case_while_exact_memory_is_shared(model_server,
                                                                             monkeypatch):
    fake = FakeContract()
    fake.install(monkeypatch)
    eng = model_server.engine(use_semantic=False)
    r1 = eng.ask("Capital of France", context="ctx")
    r2 = eng.ask("CAPITAL OF FRANCE", context="ctx")
    (id1, *_), _ = fake.calls[0]
    (id2, *_), _ = fake.calls[1]
    assert id1 != id2
    assert r2["trace"][-1]["note"] == "exact recurrence, reuse verified, no model call"
    assert fake.calls[1][0][1] == fake.calls[0][0][1] == r1["claim"]
    assert len(model_server.requests_for("/completion")) == 1


def test_ask_through_contract_hands_the_pipeline_values(model_server, monkeypatch):
    fake = FakeContract()
    fake.install(monkeypatch)
    model_server.answers["Who?"] = "  Ada \n"
    eng = model_server.engine(use_semantic=False, accept_conf=77)
    rec = eng.ask("Who?", context="c")
    (tid, claim, conf, route, source), kw = fake.calls[0]
    assert (tid, claim, conf, route, source) == ("q_" + sha("Who?")[:10], "Ada", 77, "ACCEPT", "model")
    assert kw == {"provenance": {"input": "ask", "model": "llama8b"}}
    assert [e["cell"] for e in rec["trace"]] == ["ObjectCell", "ModelCell", "RouterCell"]
    assert rec["trace"][-1] == {"cell": "RouterCell", "note": "route ACCEPT"}
    assert rec["question"] == "Who?" and rec["doc_id"] is None


@pytest.mark.parametrize("exc", [RuntimeError("contract down"), KeyError("k")])
def test_contract_failure_reaches_caller_after_counters_and_memories(model_server, monkeypatch,
                                                                      recording_store, exc):
    FakeContract(exc=exc).install(monkeypatch)
    eng = model_server.engine(recording_store)
    with pytest.raises(type(exc)):
        eng.ask("q one", context="c")
    assert eng.stats["requests"] == 1 and eng.stats["model_calls"] == 1
    assert len(eng.exact_mem) == 1 and len(eng.sem_mem) == 1
    assert len(recording_store.events) == 1


def test_contract_result_that_refuses_items_raises_type_error(model_server, monkeypatch):
    FakeContract(result=("frozen",)).install(monkeypatch)
    eng = model_server.engine()
    with pytest.raises(TypeError):
        eng.ask("q", context="c")
    assert eng.stats["model_calls"] == 1 and len(eng.exact_mem) == 1


def test_every_trace_entry_has_cell_and_note_only(model_server, no_contract):
    eng = model_server.engine()
    eng.ingest("d", "alpha beta\n\ngamma delta")
    eng.correct("answer", "fixed")
    records = [eng.ask("alpha?", "d"), eng.ask("alpha?", "d"), eng.ask("x", context="y")]
    for rec in records:
        for entry in rec["trace"]:
            assert list(entry) == ["cell", "note"]
            assert entry["cell"] in CELLS and isinstance(entry["note"], str)
        assert rec["trace"][0]["cell"] == "ObjectCell"


# The note formats, as the command line reads them: one mapping, read-only,
# in the order a question meets them.
TRACE_NOTES = {
    "object": "question for doc %s",
    "exact": "exact recurrence, reuse verified, no model call",
    "semantic_hit": "semantic match sim %.3f, reuse verified, no model call",
    "review": "semantic near match sim %.3f in review band, verify with model",
    "escalate": "retrieval unsure (sim %.3f), escalate to full document",
    "top1": "best chunk clear (sim %.3f, margin %.3f), route top-1",
    "close": "close call (margin %.3f), route top-%d",
    "route": "route %s",
    "model": "model answered over %s context (%d prompt tokens)",
    "correction": "correction %r -> %r",
}


def test_trace_note_formats_are_published_once():
    notes = qorvane_reuse.__trace_notes__
    assert list(notes.items()) == list(TRACE_NOTES.items())
    with pytest.raises(TypeError):
        notes["route"] = "x"


def test_notes_written_are_the_published_formats(model_server, no_contract):
    notes = qorvane_reuse.__trace_notes__
    model_server.answers["q"] = "Lyon"
    eng = model_server.engine()
    eng.correct("Lyon", "Paris")
    rec = eng.ask("q", context="c")
    n = rec["trace"][1]["note"]
    assert [e["note"] for e in rec["trace"]] == [
        notes["object"] % "-", notes["model"] % ("provided", int(n.split("(")[1].split()[0])),
        notes["correction"] % ("Lyon", "Paris"), notes["route"] % "REVIEW"]
    assert eng.ask("q", context="c")["trace"][1]["note"] == notes["exact"]


# --------------------------------------------------------- corrections


def apply(eng, claim, trace=None):
    trace = [] if trace is None else trace
    return eng._apply_correction(claim, trace), trace


@pytest.mark.parametrize("table, claim, expected", [
    # original "Paris is in Italy." corrected with the default scope
    ([("Paris is in Italy.", "Paris is in France.")], "paris is in italy", "Paris is in France."),
    ([("Paris is in Italy.", "Paris is in France.")], "Paris is in Italy, they say",
     "Paris is in France."),
    # containment is by characters
    ([("paris", "P")], "comparison", "P"),
    ([("paris", "P", "all")], "comparison", "P"),
    # a narrow scope needs the same normalised text
    ([("paris", "P", "exact")], "Paris.", "P"),
    ([("paris", "P", "exact")], "Paris, France", None),
    ([("paris", "P", None)], "Paris, France", None),
    # an exact correction beats an earlier containment one
    ([("paris", "A"), ("paris is nice", "B", "strict")], "Paris, is nice.", "B"),
    # among containment corrections the earliest in table order wins
    ([("is", "A"), ("paris", "B")], "paris is", "A"),
    ([("paris", "B"), ("is", "A")], "paris is", "B"),
    # an original that normalises to nothing covers every claim ...
    ([(" . , ", "E")], "anything at all", "E"),
    ([(" . , ", "E", "all")], "", "E"),
    # ... but only by containment when its scope allows it
    ([(" . , ", "E", "strict")], "anything", None),
    ([(" . , ", "E", "strict")], "..", "E"),
    ([("green", "blue")], "The sky is GREEN.", "blue"),
    ([("green", "blue")], "gre en", None),
])
def test_apply_correction_table(eng, table, claim, expected):
    for row in table:
        eng.correct(*row)
    (out, flag), trace = apply(eng, claim)
    if expected is None:
        assert out is claim and flag is False and trace == []
        assert eng.stats["corrections_applied"] == 0
    else:
        assert out == expected and flag is True
        assert trace == [{"cell": "CorrectionMemoryCell",
                          "note": "correction %r -> %r" % (claim, expected)}]
        assert eng.stats["corrections_applied"] == 1


def test_apply_correction_returns_the_records_to_object(eng):
    to = "".join(["Paris is ", "in France."])
    eng.correct("Paris is in Italy.", to)
    (out, flag), _ = apply(eng, "PARIS IS IN ITALY")
    assert out is to and flag is True


@pytest.mark.parametrize("claim, to", [
    ("The sky is green", "the sky is blue"),
    ("it's green", "it is 'blue'"),
    ("both ' and \"", 'say "hi"'),
    ("back\\slash", "tab\there"),
    ("nul\x00 and bell\x07", "del\x7f"),
    ("zero\u200bwidth", "nbsp\u00a0 line\u2028sep"),
    ("é 東京 \U0001f600", "lone \ud800 surrogate"),
    ("new\nline\r", 42),
])
def test_correction_note_uses_repr_of_claim_and_target(eng, claim, to):
    eng.correct("green" if "green" in claim else claim, to)
    (out, flag), trace = apply(eng, claim)
    assert flag is True and out == to
    assert trace[-1]["note"] == "correction %r -> %r" % (claim, to)


def test_correction_example_note(eng):
    eng.correct("The sky is green", "the sky is blue")
    (_, _), trace = apply(eng, "The sky is green")
    assert trace == [{"cell": "CorrectionMemoryCell",
                      "note": "correction 'The sky is green' -> 'the sky is blue'"}]


def test_correct_stores_a_record_under_the_normalised_claim(eng):
    assert eng.correct("  Paris, is in   ITALY. ", "Paris is in France.") is None
    assert eng.correct(original_claim="Rome", corrected_claim="Roma", scope="all") is None
    assert eng.correct("x", "y", "odd") is None
    assert eng.corrections == {
        "paris is in italy": {"to": "Paris is in France.", "scope": "similar"},
        "rome": {"to": "Roma", "scope": "all"},
        "x": {"to": "y", "scope": "odd"},
    }
    assert [list(r) for r in eng.corrections.values()] == [["to", "scope"]] * 3
    assert eng.stats["corrections_applied"] == 0


def test_correcting_again_replaces_the_record_in_place(eng):
    eng.correct("a", "1")
    eng.correct("b", "2")
    eng.correct("A.", "3", "strict")
    assert list(eng.corrections) == ["a", "b"]
    assert eng.corrections["a"] == {"to": "3", "scope": "strict"}
    # "a" now only corrects its own normalised text; "b" takes containment
    (out, _), _ = apply(eng, "b a")
    assert out == "2"
    (out, _), _ = apply(eng, "A")
    assert out == "3"


def test_replaced_record_keeps_its_place_in_the_walk(eng):
    eng.correct("a", "1")
    eng.correct("b", "2")
    eng.correct("a", "3")
    (out, _), _ = apply(eng, "b a")
    assert out == "3"


def test_false_record_under_the_exact_key_falls_back_to_the_walk(eng):
    eng.correct("par", "P", "all")
    eng.corrections["paris"] = {}
    (out, flag), _ = apply(eng, "Paris")
    assert (out, flag) == ("P", True)


@pytest.mark.parametrize("claim", ["no match here", None, ""])
def test_unmatched_claim_comes_back_unchanged(eng, claim):
    eng.correct("zebra", "horse")
    trace = [{"cell": "ObjectCell", "note": "x"}]
    (out, flag), _ = apply(eng, claim, trace)
    assert out is claim and flag is False
    assert trace == [{"cell": "ObjectCell", "note": "x"}]
    assert eng.stats["corrections_applied"] == 0


def test_foreign_record_without_scope_raises_before_counting(eng):
    eng.corrections["zzz"] = {"to": "q"}
    trace = []
    with pytest.raises(KeyError):
        eng._apply_correction("abc", trace)
    assert trace == [] and eng.stats["corrections_applied"] == 0
    # an earlier match stops the walk before the foreign record is read
    eng.corrections.clear()
    eng.correct("ab", "AB")
    eng.corrections["zzz"] = {"to": "q"}
    assert eng._apply_correction("abc", trace) == ("AB", True)


def test_non_text_claim_fails_in_normalisation(eng):
    with pytest.raises(AttributeError):
        eng._apply_correction(42, [])
    with pytest.raises(AttributeError):
        eng.correct(42, "x")


def test_apply_correction_leaves_memories_alone(eng):
    eng.exact_mem["|gw|k"] = "Paris is in Italy."
    eng.correct("paris is in italy", "fixed")
    for n in (1, 2):
        (out, flag), _ = apply(eng, eng.exact_mem["|gw|k"])
        assert (out, flag) == ("fixed", True)
        assert eng.stats["corrections_applied"] == n
    assert eng.exact_mem == {"|gw|k": "Paris is in Italy."}
    assert eng.corrections == {"paris is in italy": {"to": "fixed", "scope": "similar"}}
