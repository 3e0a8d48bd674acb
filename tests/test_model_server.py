"""The embedded model server: prompt parsing, extractive answers, HTTP formats.

These run on the standard-library ``lexical`` model; the real sentence model
is not loaded here.
"""

import json
import math
import sys
import threading
import urllib.error
import urllib.request
from pathlib import Path

import pytest

try:
    import qorvane  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from qorvane import model_server as ms  # noqa: E402

SYS = "<|start_header_id|>system<|end_header_id|>\n\n"
USER = "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
END = "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"
TERSE = "Answer with only the specific value, name, or number from the context. No sentence, no explanation."


def prompt(question, context=None, sysmsg=TERSE):
    block = "\n\nCONTEXT:\n" + context if context else ""
    return SYS + sysmsg + block + USER + question + END


@pytest.mark.parametrize("text, expected", [
    (prompt("Where is it?", "Line one.\n\nLine two."), ("Line one.\n\nLine two.", "Where is it?")),
    (prompt("Where is it?"), ("", "Where is it?")),
    (prompt("Q?", "ctx", sysmsg="Answer the question using only the context in one short sentence."),
     ("ctx", "Q?")),
    (prompt("  spaced?  ", "c"), ("c", "spaced?")),
    ("just a bare question?\n", ("", "just a bare question?")),
])
def test_prompt_splits_into_context_and_question(text, expected):
    assert ms.parse_prompt(text) == expected


@pytest.mark.parametrize("context, expected", [
    ("One. Two! Three? four", ["One.", "Two!", "Three? four"]),
    ("Costs 3.5 euros. Then more.", ["Costs 3.5 euros.", "Then more."]),
    ("Para one.\n\n  Para two  \n", ["Para one.", "Para two"]),
    ("   \n\n", []),
])
def test_context_splits_into_sentences(context, expected):
    assert ms.split_sentences(context) == expected


@pytest.mark.parametrize("n, expected", [
    (3, "a b c"), (10, "a b c d e"), (0, ""), (-1, "a b c d e"), ("x", "a b c d e"), (None, "a b c d e"),
])
def test_answers_are_cut_to_n_predict_words(n, expected):
    assert ms.cut_words("a  b c\nd e", n) == expected


VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "una", "##ff", "##able", "cafe", "!", "run", "##ning", "'", "s"]


@pytest.mark.parametrize("text, pieces", [
    ("Unaffable café!", ["una", "##ff", "##able", "cafe", "!"]),
    ("RUNNING", ["run", "##ning"]),
    ("run's", ["run", "'", "s"]),
    ("xyz run", ["[UNK]", "run"]),
    ("\tcafe\u00a0cafe\x00", ["cafe", "cafe"]),
])
def test_wordpiece_tokeniser(text, pieces):
    tok = ms.WordPiece({w: i for i, w in enumerate(VOCAB)})
    ids = tok.encode(text)
    assert [VOCAB[i] for i in ids] == ["[CLS]"] + pieces + ["[SEP]"]


def test_wordpiece_truncates_to_the_sequence_limit():
    tok = ms.WordPiece({w: i for i, w in enumerate(VOCAB)})
    ids = tok.encode("run " * 50, max_len=8)
    assert [VOCAB[i] for i in ids] == ["[CLS]"] + ["run"] * 6 + ["[SEP]"]


@pytest.fixture
def server():
    srv = ms.make_server("127.0.0.1", 0, "lexical")
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        t.join()
        srv.server_close()


def post(url, body, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    req = urllib.request.Request(url, data, {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def test_embedding_ignores_the_query_prefix_and_has_unit_length(server):
    plain = post(server.url + "/embedding", {"content": "bicycle chain oil"})["embedding"]
    prefixed = post(server.url + "/embedding", {"content": "search_query: bicycle chain oil"})["embedding"]
    assert plain == prefixed
    assert math.isclose(math.sqrt(sum(x * x for x in plain)), 1.0, rel_tol=1e-9)
    other = post(server.url + "/embedding", {"content": "search_query: library opening hours"})["embedding"]
    assert other != plain


CONTEXT = ("The library opens at nine on weekdays. Printing costs ten cents a page.\n\n"
           "Bicycles must be locked in the rack behind the building.")


@pytest.mark.parametrize("question, context, n_predict, content", [
    ("How much does printing a page cost?", CONTEXT, 24, "Printing costs ten cents a page."),
    ("Where must bicycles be locked?", CONTEXT, 4, "Bicycles must be locked"),
    ("When does the library open?", CONTEXT, 24, "The library opens at nine on weekdays."),
    ("When does the library open?", None, 24, ms.NO_CONTEXT_ANSWER),
])
def test_completion_returns_the_closest_context_sentence(server, question, context, n_predict, content):
    p = prompt(question, context)
    r = post(server.url + "/completion", {"prompt": p, "n_predict": n_predict, "temperature": 0.0,
                                          "top_p": 1.0, "seed": 42, "cache_prompt": False})
    assert r["content"] == content
    assert r["tokens_evaluated"] == r["timings"]["prompt_n"] == ms.Lexical().count_tokens(p)


def test_completion_declines_when_nothing_in_the_context_fits():
    class Axis:
        """Embeds texts about chains and about weather on orthogonal axes."""
        name, answer_floor = "axis", 0.2

        def embed(self, text):
            return [1.0, 0.0] if "chain" in text else [0.0, 1.0]

        def count_tokens(self, text):
            return 1

    b = ms.Backend(Axis())
    assert b.answer("Oil the chain weekly.", "When to oil the chain?")[0] == "Oil the chain weekly."
    assert b.answer("Oil the chain weekly.", "Will it rain?")[0] == ms.NOT_IN_CONTEXT_ANSWER


@pytest.mark.parametrize("path, raw, status", [
    ("/completion", b"not json", 400),
    ("/embedding", b"[1, 2]", 400),
    ("/embedding", json.dumps({"content": 5}).encode(), 400),
    ("/embedding", b"{}", 400),
    ("/embedding", json.dumps({"input": "text"}).encode(), 400),
    ("/tokenize", b"{}", 404),
])
def test_bad_requests_get_an_error_status(server, path, raw, status):
    with pytest.raises(urllib.error.HTTPError) as e:
        post(server.url + path, None, raw=raw)
    assert e.value.code == status
    assert "error" in json.loads(e.value.read())


def test_health_names_the_model_and_its_space(server):
    with urllib.request.urlopen(server.url + "/health", timeout=30) as r:
        assert json.loads(r.read()) == {
            "status": "ok", "model": "lexical",
            "embedding_space": {"model": "lexical", "version": "1", "dim": 256},
            "routing": {"slope": 1.0, "offset": 0.0, "sim_floor": 0.35, "margin_hi": 0.04}}


def test_engine_answers_from_the_embedded_server(server):
    qorvane_reuse = pytest.importorskip("qorvane_reuse")
    cfg = qorvane_reuse.ReuseConfig(completion_url=server.url + "/completion",
                                    embedding_url=server.url + "/embedding")
    eng = qorvane_reuse.ReuseEngine(cfg)
    eng.ingest("lib", CONTEXT)
    ev = eng.ask("How much does printing a page cost?", "lib")
    assert ev["claim"] == "Printing costs ten cents a page."
    assert ev["source"] == "model"
    again = eng.ask("How much does printing a page cost?", "lib")
    assert again["source"] == "meaning_memory_exact"
