"""An edited document never serves its old answers: on every durable store the
answers learned from a replaced text go, except those whose evidence (the
chunks routing gave them) is the same in the new text; MemStore keeps the
engine's own rule, by document id only, so its old answer comes back."""

import hashlib

import pytest

import qorvane_reuse

SHOP_V1 = "The shop opens at nine on Saturdays.\n\nParking is free."
SHOP_V2 = "The shop opens at eleven on Saturdays.\n\nParking is free."
Q = "When does the shop open on Saturdays?"
PARAPHRASE = "On Saturdays, when does the shop open?"


def sha(s):
    return hashlib.sha256(s.encode("utf-8")).hexdigest()


def key(text, question):
    return sha(text) + "|" + sha(" ".join(question.lower().replace(".", " ").replace(",", " ").split()))


# the tests that take a store run on each durable kind (conftest's store_kind)
DURABLE = pytest.mark.parametrize("store_kind", ["sqlite", "redis"])


@pytest.fixture
def answers_by_context(model_server):
    # the model answers with the sentence about opening hours in its context
    def answer(req):
        prompt = req["prompt"]
        for word in ("nine", "eleven", "ten"):
            if "opens at %s" % word in prompt:
                return {"content": "At %s." % word}
        return None
    model_server.completion_override = answer


@DURABLE
def test_edited_document_is_answered_afresh(model_server, make_store, answers_by_context):
    st = make_store()
    eng = model_server.engine(st)
    eng.ingest("shop", SHOP_V1)
    assert eng.ask(Q, doc_id="shop")["claim"] == "At nine."
    hit = eng.ask(PARAPHRASE, doc_id="shop")
    assert (hit["source"], hit["claim"]) == ("meaning_memory_semantic", "At nine.")
    gateway_key = "|gw|" + sha("a prompt")
    eng.gateway_learn("a prompt", "a gateway answer")
    eng.ingest("other", "The other shop opens at ten on Saturdays.\n\nNo parking.")
    other = eng.ask(Q, doc_id="other")["claim"]

    eng.ingest("shop", SHOP_V2)
    assert st.take_doc_changes() == [("shop", 1, 0)]
    assert st.take_doc_changes() == []
    rec = eng.ask(Q, doc_id="shop")
    assert (rec["source"], rec["claim"]) == ("model", "At eleven.")
    assert eng.ask(PARAPHRASE, doc_id="shop")["claim"] == "At eleven."
    # the gateway entry and the other document's memories stay
    assert st.exact[gateway_key] == "a gateway answer"
    assert eng.ask(Q, doc_id="other")["source"] == "meaning_memory_exact" and other == "At ten."
    assert key(SHOP_V1, Q) not in st.exact
    assert not [e for e in st.sem if e["doc_id"] == "shop" and e["answer"] == "At nine."]


def test_memstore_keeps_the_engine_rule_and_serves_the_old_answer(model_server, answers_by_context):
    eng = model_server.engine(qorvane_reuse.MemStore())
    eng.ingest("shop", SHOP_V1)
    eng.ask(Q, doc_id="shop")
    eng.ingest("shop", SHOP_V2)
    rec = eng.ask(PARAPHRASE, doc_id="shop")
    assert (rec["source"], rec["claim"]) == ("meaning_memory_semantic", "At nine.")
    # the exact key carries the new hash, but the question's own semantic entry matches
    rec = eng.ask(Q, doc_id="shop")
    assert (rec["source"], rec["claim"]) == ("meaning_memory_semantic", "At nine.")


@DURABLE
def test_same_text_again_changes_nothing(model_server, make_store, answers_by_context):
    st = make_store()
    eng = model_server.engine(st)
    eng.ingest("shop", SHOP_V1)
    eng.ask(Q, doc_id="shop")
    before = (dict(st.exact), [e["question"] for e in st.sem])
    eng.ingest("shop", SHOP_V1)
    assert st.take_doc_changes() == []
    assert (dict(st.exact), [e["question"] for e in st.sem]) == before
    assert eng.ask(Q, doc_id="shop")["source"] == "meaning_memory_exact"


# Four paragraphs with vectors of our choosing: each question routes to one
# paragraph alone (top-1), one to a close call over two, one below the floor
# (the whole document).  Editing paragraph B keeps only the answers that
# read neither B nor the whole document.
PARAS = {"A": [1, 0, 0, 0, 0], "B": [0, 1, 0, 0, 0], "C": [0, 0, 1, 0, 0], "D": [0, 0, 0, 1, 0]}
QUESTIONS = {
    "qa": [1, 0, 0, 0, 0.2],        # top-1: A
    "qc": [0, 0, 1, 0, 0.2],        # top-1: C
    "qb": [0, 1, 0, 0, 0.2],        # top-1: B
    "qcd": [0, 0, 1, 0.98, 0],      # close call: C and D
    "qab": [1, 0.99, 0, 0, 0],      # close call: A and B
    "qnone": [0.1, 0.1, 0.1, 0.1, 1],  # below the floor: the whole document
}


def doc_text(b="Paragraph B."):
    return "\n\n".join(["Paragraph A.", b, "Paragraph C.", "Paragraph D."])


@pytest.fixture
def vectors(model_server):
    for p, v in PARAS.items():
        model_server.vectors["Paragraph %s." % p] = v
    model_server.vectors["Paragraph B, edited."] = [0, 0.9, 0, 0, 0.3]
    model_server.vectors.update(QUESTIONS)


@DURABLE
def test_one_paragraph_edit_keeps_answers_that_did_not_read_it(model_server, make_store, vectors):
    st = make_store()
    eng = model_server.engine(st)
    eng.ingest("doc", doc_text())
    routes = {}
    for q in QUESTIONS:
        rec = eng.ask(q, doc_id="doc")
        routes[q] = [t["note"] for t in rec["trace"] if t["cell"] == "RouterCell"][0]
    assert "top-1" in routes["qa"] and "close call" in routes["qcd"] and "escalate" in routes["qnone"]
    calls = len(model_server.requests_for("/completion"))

    eng.ingest("doc", doc_text("Paragraph B, edited."))
    assert st.take_doc_changes() == [("doc", 3, 3)]
    kept = {"qa", "qc", "qcd"}
    for q in QUESTIONS:
        rec = eng.ask(q, doc_id="doc")
        want = "meaning_memory_exact" if q in kept else "model"
        assert rec["source"] == want, (q, routes[q])
    assert len(model_server.requests_for("/completion")) == calls + 3
    # the kept exact entries moved to the new text's hash
    assert not [k for k in st.exact if k.startswith(sha(doc_text()))]


@DURABLE
def test_a_second_process_sees_the_change_at_once(model_server, make_store, vectors, store_kind):
    a = make_store()
    b = make_store(url=a.url)
    ea, eb = model_server.engine(a), model_server.engine(b)
    ea.ingest("doc", doc_text())
    for q in QUESTIONS:
        ea.ask(q, doc_id="doc")
    assert eb.ask("qb", doc_id="doc")["source"] == "meaning_memory_exact"
    ea.ingest("doc", doc_text("Paragraph B, edited."))
    assert eb.ask("qb", doc_id="doc")["source"] == "model"
    assert eb.ask("qa", doc_id="doc")["source"] == "meaning_memory_exact"
    assert b.take_doc_changes() == []  # reported where the change was made
    a.refresh()
    assert len(a.sem) == len(b.sem) and list(a.exact) == list(b.exact)


@DURABLE
def test_an_answer_made_over_the_old_text_is_not_remembered(model_server, make_store, vectors, store_kind):
    # Another process replaces the document while this one waits for the model:
    # the answer it gets is from the old text, so it is served but not kept.
    a = make_store()
    b = make_store(url=a.url)
    ea, eb = model_server.engine(a), model_server.engine(b)
    ea.ingest("doc", doc_text())
    new = {"chunks": ["Paragraph A.", "Paragraph B, edited.", "Paragraph C.", "Paragraph D."],
           "emb": None, "hash": sha(doc_text("Paragraph B, edited."))}
    new["emb"] = [ea._embed(c) for c in new["chunks"]]

    def replace_meanwhile(req):
        eb.docs["doc"] = new
        return {"content": "from the old text"}
    model_server.completion_override = replace_meanwhile
    assert ea.ask("qb", doc_id="doc")["claim"] == "from the old text"
    model_server.completion_override = None
    assert not [e for e in a.sem if e["doc_id"] == "doc"]
    assert not [e for e in b.sem if e["doc_id"] == "doc"]
    assert eb.ask("qb", doc_id="doc")["source"] == "model"
