"""The qorvane command: argument handling, and its output on the fake model server."""

import functools
import hashlib
import importlib.metadata
import io
import json
import os
import signal
import sys
import threading
import time
from argparse import Namespace
from pathlib import Path

import pytest
from fake_model_server import FakeModelServer, error_body

try:
    import qorvane  # noqa: F401
except ImportError:  # running from a source tree without installing
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from qorvane import (__version__, cli, commands, documents, inputs, model_process,  # noqa: E402
                     present, reused)
from qorvane.errors import CliError  # noqa: E402

HAVE_ENGINE = True
try:
    import qorvane_reuse  # noqa: F401
except ImportError:
    HAVE_ENGINE = False

needs_engine = pytest.mark.skipif(not HAVE_ENGINE, reason="qorvane_reuse is not built")


def run(argv, capsys, stdin=None, monkeypatch=None):
    """(exit code, stdout, stderr) of the command; argparse errors give their exit code."""
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    try:
        code = cli.main(argv)
    except SystemExit as e:
        code = e.code
    out, err = capsys.readouterr()
    return code, out, err


# --------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("argv, message", [
    ([], "required"),
    (["fly"], "invalid choice"),
    (["ask"], "PATH"),
    (["ask", "x.md", "--threshold", "1.5"], "outside 0..1"),
    (["ask", "x.md", "--threshold", "high"], "not a number"),
    (["ask", "x.md", "--review-band", "-0.1"], "outside 0..1"),
    (["ask", "x.md", "--n-predict", "0"], "at least 1"),
    (["ask", "x.md", "--n-predict", "2.5"], "not a whole number"),
    (["demo", "--model", "gpt"], "invalid choice"),
    (["serve-model", "--port", "70000"], "outside 0..65535"),
    (["serve-model", "--port", "http"], "not a port number"),
    (["ask", "x.md", "--timeout", "0"], "not a usable time-out"),
    (["ask", "x.md", "--timeout", "soon"], "not a number of seconds"),
])
def test_bad_arguments_are_refused_with_a_reason(argv, message, capsys):
    code, _, err = run(argv, capsys)
    assert code == 2
    assert message in err


@pytest.mark.parametrize("argv, expected", [
    (["ask", "d", "-q", "one", "-q", "two"],
     {"paths": ["d"], "question": ["one", "two"], "threshold": None, "review_band": None,
      "n_predict": 24, "model": "minilm", "model_url": None, "json": False, "trace": False}),
    (["demo", "--model-url", "http://h:1", "--threshold", "0.9", "--json", "--trace"],
     {"model_url": "http://h:1", "threshold": 0.9, "json": True, "trace": True}),
    (["chat", "a.md", "b.txt", "--doc", "a", "--model", "lexical"],
     {"paths": ["a.md", "b.txt"], "doc": "a", "model": "lexical"}),
    (["serve-model"], {"host": "127.0.0.1", "port": 8080, "model": "minilm"}),
    (["ask", "d", "--embedding-url", "http://e:2", "--timeout", "2.5"],
     {"embedding_url": "http://e:2", "timeout": 2.5, "model_url": None}),
])
def test_arguments_parse_to_settings(argv, expected):
    args = vars(cli.build_parser().parse_args(argv))
    assert {k: args[k] for k in expected} == expected


def test_version_is_the_installed_package_version(capsys):
    code, out, _ = run(["--version"], capsys)
    assert code == 0
    assert out.startswith("qorvane %s (Python " % __version__)
    try:
        assert importlib.metadata.version("qorvane") == __version__
    except importlib.metadata.PackageNotFoundError:
        pass  # a source tree without an installed package


@pytest.mark.parametrize("given, expected", [
    ("http://127.0.0.1:8080", ("http://127.0.0.1:8080/completion", "http://127.0.0.1:8080/embedding")),
    ("http://127.0.0.1:8080/", ("http://127.0.0.1:8080/completion", "http://127.0.0.1:8080/embedding")),
    ("http://h:9/completion", ("http://h:9/completion", "http://h:9/embedding")),
    ("https://h/v1/embedding/", ("https://h/v1/completion", "https://h/v1/embedding")),
])
def test_endpoint_urls_derive_from_a_base_url(given, expected):
    assert model_process.endpoint_urls(given) == expected


@pytest.mark.parametrize("given", ["localhost:8080", "ftp://h/", ""])
def test_endpoint_urls_refuse_what_is_not_http(given):
    with pytest.raises(CliError):
        model_process.endpoint_urls(given)


@pytest.mark.parametrize("kind, given, expected", [
    (None, (None, None), (0.92, 0.02)),
    ("minilm", (None, None), (0.92, 0.02)),
    ("minilm-plain", (None, None), (0.88, 0.03)),
    ("minilm-plain", (0.5, None), (0.5, 0.03)),
    (None, (0.7, 0.1), (0.7, 0.1)),
])
def test_reuse_thresholds_follow_the_embedding_model(kind, given, expected, monkeypatch):
    class FakeServer:
        url, model_name, startup_s = "http://127.0.0.1:1", "m", 0.0

        def __init__(self, model, python):
            pass

    monkeypatch.setattr(model_process, "ServerProcess", FakeServer)
    monkeypatch.delenv(model_process.ENV_URL, raising=False)
    args = Namespace(model_url="http://127.0.0.1:2" if kind is None else None,
                     model=kind, threshold=given[0], review_band=given[1], model_python=None)
    model_process.ModelConnection(args, io.StringIO())
    assert (args.threshold, args.review_band) == expected


def test_files_and_folders_become_named_documents(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    for rel in ["a/notes.md", "b/notes.txt", "a/guide.rst", "a/image.png", "b/deep/x.text"]:
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("text\n")
    extra = tmp_path / "single.dat"
    extra.write_text("named explicitly, so taken whatever its suffix\n")
    files = documents.collect_files([tmp_path / "a", tmp_path / "b", extra])
    names = documents.doc_ids(files)
    assert sorted(p.relative_to(tmp_path).as_posix() for p in names.values()) == [
        "a/guide.rst", "a/notes.md", "b/deep/x.text", "b/notes.txt", "single.dat"]
    # clashing stems keep more of their path; the others stay short
    assert {"guide", "x", "single"} <= set(names)
    assert sorted(n for n in names if n.endswith("notes")) == [
        str(tmp_path / "a" / "notes"), str(tmp_path / "b" / "notes")]


@pytest.mark.parametrize("setup", ["missing", "empty folder"])
def test_unusable_paths_are_reported(setup, tmp_path):
    target = tmp_path / "nothing"
    if setup == "empty folder":
        target.mkdir()
        (target / "picture.png").write_bytes(b"\x89PNG")
    with pytest.raises(CliError):
        documents.collect_files([target])


@pytest.mark.parametrize("trace, expected", [
    ([{"cell": "ObjectCell", "note": "question for doc d"},
      {"cell": "RouterCell", "note": "close call (margin 0.010), route top-2"},
      {"cell": "ModelCell", "note": "model answered over top2 context (57 prompt tokens)"},
      {"cell": "RouterCell", "note": "route ACCEPT"}], ("top2", 57)),
    ([{"cell": "ModelCell", "note": "model answered over provided context (0 prompt tokens)"}],
     ("provided", 0)),
    ([{"cell": "ObjectCell", "note": "question for doc -"},
      {"cell": "MemoryCell", "note": "semantic match sim 0.951, reuse verified, no model call"}],
     ("memory(sim 0.951)", None)),
    ([{"cell": "MemoryCell", "note": "exact recurrence, reuse verified, no model call"},
      {"cell": "CorrectionMemoryCell", "note": "correction 'a' -> 'b'"}], ("memory(exact)", None)),
    ([], ("-", None)),
])
def test_routing_label_is_read_from_the_trace(trace, expected):
    assert present.routing_of({"trace": trace}) == expected


@pytest.mark.parametrize("trace, expected", [
    ([{"cell": "MemoryCell", "note": "semantic near match sim 0.905 in review band, verify with model"},
      {"cell": "ModelCell", "note": "model answered over top1 context (9 prompt tokens)"}], "0.905"),
    ([{"cell": "MemoryCell", "note": "semantic match sim 0.951, reuse verified, no model call"}], None),
    ([{"cell": "RouterCell", "note": "semantic near match sim 0.5"}], None),
])
def test_near_match_is_read_from_the_trace(trace, expected):
    assert present.near_match_of({"trace": trace}) == expected


def test_progress_bar_reaches_the_total():
    out = io.StringIO()
    bar = present.Progress(3, out, "ingesting", width=6)
    for name in "abc":
        bar.step(name)
    assert out.getvalue().splitlines() == [
        "ingesting [##----] 1/3 a", "ingesting [####--] 2/3 b", "ingesting [######] 3/3 c"]


def test_model_server_interpreter_is_explained_when_missing(monkeypatch, tmp_path):
    monkeypatch.delenv(model_process.ENV_PYTHON, raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    monkeypatch.setattr(model_process, "_has_model_deps", lambda: False)
    assert model_process.model_python("lexical") == sys.executable
    with pytest.raises(CliError, match="setup-model"):
        model_process.model_python("minilm")
    venv_py = tmp_path / "qorvane" / "model-venv" / "bin" / "python"
    venv_py.parent.mkdir(parents=True)
    venv_py.write_text("")
    assert model_process.model_python("minilm") == str(venv_py)
    monkeypatch.setenv(model_process.ENV_PYTHON, "/opt/py/bin/python3")
    assert model_process.model_python("minilm") == "/opt/py/bin/python3"


# --------------------------------------------------------------------------
# Output on the fake model server

DOC = ("Opening hours\n\nThe shop opens at nine and closes at five.\n\n"
       "Returns\n\nGoods can be returned within thirty days with a receipt.\n")


@pytest.fixture
def docs(tmp_path):
    d = tmp_path / "docs"
    d.mkdir()
    (d / "shop.md").write_text(DOC)
    return d


@needs_engine
def test_ask_json_reports_model_answer_then_exact_reuse(model_server, docs, capsys):
    model_server.answers["When does the shop open?"] = " At nine. \n"
    q = "When does the shop open?"
    code, out, _ = run(["ask", str(docs), "-q", q, "-q", q.upper(),
                        "--model-url", model_server.url, "--json"], capsys)
    assert code == 0
    doc = json.loads(out)
    first, second = doc["answers"]
    assert (first["claim"], first["route"], first["source"], first["doc_id"]) == (
        "At nine.", "ACCEPT", "model", "shop")
    assert first["routing"] in ("top1", "top2", "escalate")
    assert first["prompt_tokens"] > 0
    assert (second["claim"], second["route"], second["source"], second["confidence"]) == (
        "At nine.", "REUSE_VERIFIED", "meaning_memory_exact", 99)
    assert doc["summary"]["model_calls"] == 1
    assert doc["summary"]["exact_reuse"] == 1
    assert len(model_server.requests_for("/completion")) == 1


@needs_engine
def test_ask_table_shows_decision_source_context_and_summary(model_server, docs, capsys, monkeypatch):
    monkeypatch.setenv(model_process.ENV_URL, model_server.url)  # the environment names the server
    model_server.answers["Can I return goods?"] = "Within thirty days."
    code, out, _ = run(["ask", str(docs / "shop.md"), "-q", "Can I return goods?",
                        "-q", "Can I return goods?", "--trace"], capsys)
    assert code == 0
    lines = out.splitlines()
    assert any(line.split()[:3] == ["1", "ACCEPT", "model"] for line in lines)
    assert any(line.split()[:4] == ["2", "REUSE_VERIFIED", "meaning_memory_exact", "99"]
               for line in lines)
    assert "A  Within thirty days." in out
    assert "ModelCell" in out and "MemoryCell" in out  # --trace
    assert "answered from memory     1 (50.0 %: 1 exact, 0 semantic)" in out
    assert "your model server at %s" % model_server.url in out


@needs_engine
def test_ask_reads_questions_from_standard_input(model_server, docs, capsys, monkeypatch):
    code, out, _ = run(["ask", str(docs), "--model-url", model_server.url, "--json"], capsys,
                       stdin="first question?\n\nsecond question?\n", monkeypatch=monkeypatch)
    assert code == 0
    assert [a["question"] for a in json.loads(out)["answers"]] == [
        "first question?", "second question?"]


@needs_engine
def test_ask_picks_the_closest_document(model_server, tmp_path, capsys):
    (tmp_path / "cats.md").write_text("Cats\n\nCats purr and sleep all day.\n")
    (tmp_path / "boats.md").write_text("Boats\n\nBoats float on water and need sails.\n")
    code, out, _ = run(["ask", str(tmp_path), "-q", "Why do boats float on water?",
                        "--model-url", model_server.url, "--json"], capsys)
    assert code == 0
    assert json.loads(out)["answers"][0]["doc_id"] == "boats"


def _script(tmp_path, steps):
    (tmp_path / "shop.md").write_text(DOC)
    p = tmp_path / "script.json"
    p.write_text(json.dumps({"documents": ["shop.md"], "steps": steps}))
    return ["demo", "--script", str(p), "--docs", str(tmp_path)]


@needs_engine
def test_demo_script_runs_every_kind_of_step(model_server, tmp_path, capsys):
    model_server.answers["When does the shop open?"] = "At ten."
    argv = _script(tmp_path, [
        {"do": "ask", "id": "open", "tag": "new", "doc": "shop", "q": "When does the shop open?"},
        {"do": "correct", "tag": "fix", "of": "open", "to": "At nine."},
        {"do": "ask", "tag": "again", "doc": "shop", "q": "When does the shop open?"},
        {"do": "learn", "prompt": "What is 2+2?", "answer": "4"},
        {"do": "recall", "prompt": "WHAT is 2+2?"},
        {"do": "recall", "prompt": "zzz qqq"},
    ]) + ["--model-url", model_server.url]
    code, out, _ = run(argv, capsys)
    assert code == 0, out
    rows = [line.split() for line in out.splitlines()]
    assert ["1", "new", "ACCEPT", "model", "80"] in [r[:5] for r in rows]
    assert ["3", "again", "REVIEW", "correction_memory", "99"] in [r[:5] for r in rows]
    assert "CORRECT        'At ten.' -> 'At nine.'" in out
    assert "GATEWAY RECALL WHAT is 2+2? => 4" in out
    assert "GATEWAY RECALL zzz qqq => (no remembered answer)" in out
    assert "corrections made         1 (answers served corrected: 1)" in out
    assert "model server stopped" not in out  # the server is the test's


@needs_engine
def test_demo_json_lists_steps_and_summary(model_server, tmp_path, capsys):
    argv = _script(tmp_path, [
        {"do": "ask", "doc": "shop", "q": "When does the shop open?"},
        {"do": "learn", "prompt": "p", "answer": "a"},
        {"do": "recall", "prompt": "p"},
    ]) + ["--model-url", model_server.url, "--json"]
    code, out, err = run(argv, capsys)
    assert code == 0
    doc = json.loads(out)
    assert [s["do"] for s in doc["steps"]] == ["ask", "learn", "recall"]
    assert doc["steps"][2]["answer"] == "a"
    assert doc["summary"]["exact_reuse"] == 1  # the gateway hit, as the engine counts it
    assert doc["summary"]["calls_avoided_pct"] == 100.0
    assert (doc["counts"]["questions"], doc["counts"]["answered_from_memory"],
            doc["counts"]["gateway_recalls_remembered"]) == (1, 0, 1)
    assert doc["semantic_threshold"] == 0.92
    assert "ingesting" in err  # progress stays off the JSON


@pytest.mark.parametrize("steps, message", [
    ([{"do": "correct", "of": "nope", "to": "x"}], "unknown answer"),
    ([{"do": "dance"}], "unknown action"),
])
@needs_engine
def test_demo_script_errors_are_reported(steps, message, model_server, tmp_path, capsys):
    code, _, err = run(_script(tmp_path, steps) + ["--model-url", model_server.url], capsys)
    assert code == 2
    assert message in err


def _json_lines(out: str) -> list[dict]:
    """Every line of `out` as a JSON object; fails on any other line."""
    records = [json.loads(line) for line in out.splitlines()]
    assert all(isinstance(r, dict) for r in records)
    return records


def _kind(record: dict) -> str:
    return "answer" if "claim" in record else "recall" if "prompt" in record else next(iter(record))


@needs_engine
def test_chat_json_writes_one_object_per_line_for_everything(model_server, docs, capsys,
                                                             monkeypatch):
    model_server.answers["When does the shop open?"] = "At ten."
    model_server.fail("/completion", status=500, after=1, times=1)
    lines = "\n".join([
        "/correct too early",
        "When does the shop open?",
        "/correct At nine.",
        "When does the shop open?",
        "Can I return goods?",          # the model server fails this one; the chat goes on
        "/learn the colour of the sky => blue",
        "/learn no arrow here",
        "/recall the colour of the sky",
        "/doc nowhere",
        "/doc shop",
        "/dance",
        "/help",
        "   ",
        "/summary",
        "/quit",
        "never read",
    ]) + "\n"
    code, out, err = run(["chat", str(docs), "--model-url", model_server.url, "--json"], capsys,
                         stdin=lines, monkeypatch=monkeypatch)
    assert code == 1  # a question failed
    records = _json_lines(out)
    assert [_kind(r) for r in records] == [
        "error", "answer", "corrected", "answer", "error", "learned", "error", "recall",
        "error", "doc", "error", "help", "summary"]
    first, second = (r for r in records if _kind(r) == "answer")
    assert (first["claim"], first["route"]) == ("At ten.", "ACCEPT")
    assert (second["claim"], second["route"], second["source"]) == (
        "At nine.", "REVIEW", "correction_memory")
    assert records[2] == {"corrected": {"original": "At ten.", "to": "At nine."}}
    assert "answered 500" in records[4]["error"] and records[4]["question"] == "Can I return goods?"
    assert records[7] == {"prompt": "the colour of the sky", "answer": "blue"}
    assert records[-1]["counts"]["failed"] == 1
    # the engine's own figure counts the gateway hit as reuse and the failed question
    assert records[-1]["summary"]["calls_avoided_pct"] == 66.7
    assert "ingesting" in err


@pytest.mark.parametrize("script, summaries", [
    (["/summary", "/quit"], 1),
    (["/summary"], 1),                       # end of input after /summary
    (["/summary", "q?", "/quit"], 2),        # something happened since
    ([], 1),
])
@needs_engine
def test_chat_prints_the_summary_once_at_the_end(script, summaries, model_server, docs, capsys,
                                                 monkeypatch):
    code, out, _ = run(["chat", str(docs), "--model-url", model_server.url], capsys,
                       stdin="\n".join(script) + "\n", monkeypatch=monkeypatch)
    assert code == 0
    assert out.splitlines().count("summary") == summaries


@needs_engine
def test_an_empty_answer_cannot_be_corrected_into_every_answer(model_server, docs, capsys,
                                                               monkeypatch):
    model_server.answers["When does the shop open?"] = "  \n"
    model_server.answers["Can I return goods?"] = "Within thirty days."
    lines = ["When does the shop open?", "/correct At nine.", "Can I return goods?", "/quit"]
    code, out, err = run(["chat", str(docs), "--model-url", model_server.url, "--json"], capsys,
                         stdin="\n".join(lines) + "\n", monkeypatch=monkeypatch)
    assert code == 0
    records = _json_lines(out)
    assert [_kind(r) for r in records] == ["answer", "error", "answer", "summary"]
    assert "would replace every answer" in records[1]["error"]
    assert records[2]["claim"] == "Within thirty days."
    assert records[3]["counts"]["corrections_made"] == 0


@needs_engine
def test_summary_counts_what_a_person_can_check(model_server, docs, capsys, monkeypatch):
    """One /correct is one correction made, however often its answer is served."""
    q = "When does the shop open?"
    model_server.answers[q] = "At ten."
    v = model_server.vector_for(q)
    model_server.vectors["When does the shop open today?"] = [x + 0.01 for x in v]
    lines = [q, "/correct At nine.", q, "When does the shop open today?",
             "/learn the colour of the sky => blue", "/recall the colour of the sky",
             "/recall the colour of grass", "/quit"]
    code, out, _ = run(["chat", str(docs), "--model-url", model_server.url], capsys,
                       stdin="\n".join(lines) + "\n", monkeypatch=monkeypatch)
    assert code == 0
    summary = out[out.rindex("\nsummary\n"):]
    assert "questions asked          3\n" in summary
    assert "answered from memory     2 (66.7 %: 1 exact, 1 semantic)\n" in summary
    assert "model calls              1\n" in summary
    assert "gateway recalls          2 (1 remembered)\n" in summary
    assert "corrections made         1 (answers served corrected: 2)\n" in summary
    assert "calls avoided" not in summary and "%" not in summary.replace("66.7 %", "")


@needs_engine
def test_unreachable_model_server_fails_cleanly(refused_url, docs, capsys):
    code, out, err = run(["ask", str(docs), "-q", "anything?", "--model-url", refused_url], capsys)
    assert code == 1
    assert err.startswith("qorvane: ")
    assert "Traceback" not in err


# --------------------------------------------------------------------------
# Model servers as deployed, and as they fail


@pytest.fixture
def embedding_server():
    """A second fake server, for the embeddings."""
    srv = FakeModelServer().start()
    try:
        yield srv
    finally:
        srv.stop()


def one_line(err: str) -> str:
    assert err.startswith("qorvane: ") and err.count("\n") == 1, err
    for raw in ("Traceback", "HTTP Error", "URLError", "urlopen error", "Errno"):
        assert raw not in err
    return err


@pytest.mark.parametrize("response", [
    {"embedding": [3, 4]},
    {"embedding": [[3, 4]]},
    [{"index": 0, "embedding": [[3, 4]]}],      # a llama.cpp-style server with pooling
    [{"index": 0, "embedding": [3, 4]}],
    [3, 4],
    [[3, 4]],
    {"embedding": [{"embedding": [3, 4]}]},
    {"embedding": ["3", "4e0"]},
])
def test_embedding_check_accepts_one_vector_in_every_layout_the_engine_reads(model_server,
                                                                             response):
    model_server.embedding_override = lambda req: response
    assert model_process.check_embedding(model_server.embedding_url) == 2
    if HAVE_ENGINE:  # and the engine reads that very vector
        assert model_server.engine()._embed("x") == [0.6, 0.8]


@pytest.mark.parametrize("response, message", [
    ({"embedding": [[3, 4], [5, 6], [7, 8]]}, "3 vectors for one sentence, one per token"),
    ([{"index": 0, "embedding": [3, 4]}, {"index": 1, "embedding": [5, 6]}], "2 vectors"),
    ({"data": [{"embedding": [3, 4]}]}, "without a vector of numbers"),
    ({"embedding": []}, "without a vector of numbers"),
    ({"embedding": ["3", "four"]}, "without a vector of numbers"),
    ({"embedding": [3, True]}, "without a vector of numbers"),
])
def test_embedding_check_refuses_what_the_engine_would_misread(model_server, response, message):
    model_server.embedding_override = lambda req: response
    with pytest.raises(CliError, match=message):
        model_process.check_embedding(model_server.embedding_url)


@needs_engine
def test_unpooled_embeddings_are_refused_before_anything_is_asked(model_server, docs, capsys):
    """Without pooling a llama.cpp-style server returns one vector per token;
    the engine takes the first, so every text would look alike."""
    model_server.embed_per_token = True
    code, _, err = run(["ask", str(docs), "-q", "When does the shop open?",
                        "--model-url", model_server.url], capsys)
    assert code == 1
    one_line(err)
    assert "one per token" in err and "--embeddings --pooling mean" in err
    assert "--embedding-url" in err
    assert len(model_server.requests) == 1  # the check alone: nothing ingested or asked


@pytest.mark.parametrize("how", ["option", "environment"])
@needs_engine
def test_embeddings_and_completions_from_two_servers(how, model_server, embedding_server, docs,
                                                     capsys, monkeypatch):
    """Each llama.cpp-style server answers one kind of request, the other with 501."""
    model_server.set_status(501, path="/embedding", body=error_body(
        501, "This server does not support embeddings. Start it with `--embeddings`",
        "not_supported_error"))
    embedding_server.set_status(501, path="/completion", body=error_body(
        501, "This server does not support completions. Start it without `--embeddings`",
        "not_supported_error"))
    model_server.answers["When does the shop open?"] = "At nine."
    model_server.answers["Can I return goods?"] = "Within thirty days."
    argv = ["ask", str(docs), "-q", "When does the shop open?", "-q", "Can I return goods?",
            "--model-url", model_server.url, "--json"]
    if how == "option":
        argv += ["--embedding-url", embedding_server.url]
    else:
        monkeypatch.setenv(model_process.ENV_EMBEDDING_URL, embedding_server.embedding_url)
    code, out, err = run(argv, capsys)
    assert code == 0, err
    assert [a["claim"] for a in json.loads(out)["answers"]] == ["At nine.", "Within thirty days."]
    assert model_server.requests_for("/embedding") == []
    assert len(model_server.requests_for("/completion")) == 2
    assert embedding_server.requests_for("/completion") == []
    assert len(embedding_server.requests_for("/embedding")) >= 4  # check, 3 chunks, questions


LLAMA_501 = error_body(501, "This server does not support completions. "
                            "Start it without `--embeddings`", "not_supported_error")
LLAMA_BATCH = error_body(500, "input is too large to process. increase the physical batch size")


@pytest.mark.parametrize("fault, expected", [
    ("completion 501", ["answering: the model server at http://127.0.0.1:",
                        "/completion answered 501 Not Implemented: This server does not support "
                        "completions. Start it without `--embeddings`", "--embedding-url"]),
    ("batch too small", ["embedding document shop: ", "answered 500", "input is too large to "
                         "process. increase the physical batch size", "-b 2048 -ub 2048",
                         "shorter paragraphs"]),
    ("plain text 503", ["answered 503 Service Unavailable: busy, try later"]),
    ("HTML 502", ["answered 502 Bad Gateway: Bad Gateway upstream down"]),
    ("not JSON", ["answering: the model server's answer is not JSON"]),
    ("refused", ["checking the embedding endpoint: cannot connect to the model server at "
                 "http://127.0.0.1:", "/embedding: connection refused"]),
    ("completion refused", ["answering: cannot connect to the model server at http://127.0.0.1:",
                            "/completion: connection refused"]),
    ("never answers", ["checking the embedding endpoint: the model server at http://127.0.0.1:",
                       "did not answer in time", "--timeout"]),
    ("completion never answers", ["answering: the model server at http://127.0.0.1:",
                                  "/completion did not answer in time", "--timeout"]),
])
@needs_engine
def test_model_server_failures_are_said_in_one_line(fault, expected, model_server, refused_url,
                                                    docs, capsys):
    url, extra = model_server.url, []
    if fault == "completion 501":
        model_server.set_status(501, body=LLAMA_501, path="/completion")
    elif fault == "batch too small":
        model_server.set_status(500, body=LLAMA_BATCH, path="/embedding", after=1)
    elif fault == "plain text 503":
        model_server.set_status(503, body=b"busy, try later\n", path="/completion")
    elif fault == "HTML 502":
        model_server.set_status(502, path="/completion",
                                body=b"<html><h1>Bad Gateway</h1>\n<p>upstream down</p></html>")
    elif fault == "not JSON":
        model_server.set_raw_body(b"<html>proxy error</html>", path="/completion")
    elif fault == "refused":
        url = refused_url
    elif fault == "completion refused":
        url, extra = refused_url, ["--embedding-url", model_server.url]
    elif fault == "never answers":
        model_server.set_delay(600)  # held until the test ends
        extra = ["--timeout", "2"]
    elif fault == "completion never answers":
        model_server.set_delay(600, path="/completion")
        extra = ["--timeout", "2"]
    t0 = time.monotonic()
    code, out, err = run(["ask", str(docs), "-q", "When does the shop open?",
                          "--model-url", url] + extra, capsys)
    assert code == 1
    one_line(err)
    for part in expected:
        assert part in err
    assert time.monotonic() - t0 < 60
    assert "model server stopped" not in out
    assert model_process.ENV_TIMEOUT_SCALE not in os.environ  # --timeout was for that run only


@needs_engine
def test_waiting_line_is_drawn_while_the_engine_waits(model_server, docs, capsys, monkeypatch):
    """The engine lets go of the interpreter while it waits, so the line moves."""
    tty = TtyStream()
    monkeypatch.setattr(commands, "Waiting",
                        functools.partial(present.Waiting, stream=tty, after=0.05, every=0.02))
    model_server.set_delay(0.6, path="/completion")
    code, _, err = run(["ask", str(docs), "-q", "When does the shop open?",
                        "--model-url", model_server.url], capsys)
    assert code == 0, err
    text = tty.getvalue()
    assert "answering: waiting for the model server at %s (0 s)" % model_server.url in text
    assert text.count("answering: waiting") >= 3
    assert text.endswith("\r\033[K")  # erased when the answer came


class TtyStream(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tty", [True, False])
def test_waiting_line_appears_late_and_only_on_a_terminal(tty):
    stream = TtyStream() if tty else io.StringIO()
    waiting = present.Waiting("http://h:1", stream, after=0.05, every=0.01)
    assert waiting.run("quick", max, 1, 2) == 2
    waiting.run("slow", time.sleep, 0.5)
    with pytest.raises(ZeroDivisionError):
        waiting.run("failing", lambda: 1 / 0)
    text = stream.getvalue()
    if tty:
        assert text.startswith("\r\033[K... slow: waiting for the model server at http://h:1 (")
        assert text.endswith("\r\033[K") and "quick" not in text
    else:
        assert text == ""


@pytest.fixture
def sigint_raises():
    """Ctrl-C raising KeyboardInterrupt, as in an interactive shell (a suite
    started in the background inherits SIGINT ignored)."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


@needs_engine
def test_ctrl_c_does_not_wait_for_the_model_server(model_server, docs, capsys, sigint_raises):
    """The engine waits with the interpreter released, where an interrupt
    would wait for the request to end; the command stops at once."""
    model_server.set_delay(600, path="/completion")
    finished = threading.Event()

    def interrupt():
        if model_server.wait_for_held(1):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)  # the thread that waits
        if not finished.wait(5):
            model_server.release()  # at the latest, so that the test ends

    helper = threading.Thread(target=interrupt)
    helper.start()
    t0 = time.monotonic()
    try:
        code, _, err = run(["ask", str(docs), "-q", "When does the shop open?",
                            "--model-url", model_server.url], capsys)
    finally:
        finished.set()
        helper.join()
        model_server.release()  # the abandoned request ends before the next test
        for t in threading.enumerate():
            if t.name == "qorvane model call":
                t.join(10)
    assert (code, err.strip()) == (130, "interrupted")
    assert time.monotonic() - t0 < 4


@pytest.mark.parametrize("ours", [True, False])
@needs_engine
def test_model_server_stopped_only_when_we_started_one(ours, model_server, tmp_path, capsys,
                                                       monkeypatch):
    monkeypatch.delenv(model_process.ENV_URL, raising=False)
    argv = _script(tmp_path, [{"do": "ask", "doc": "shop", "q": "When does the shop open?"}])
    if ours:
        monkeypatch.setenv(model_process.ENV_PYTHON, sys.executable)
        argv += ["--model", "lexical"]
    else:
        argv += ["--model-url", model_server.url]
    code, out, err = run(argv, capsys)
    assert code == 0, err
    assert ("model server stopped" in out) == ours


# --------------------------------------------------------------------------
# What people give it


@pytest.mark.parametrize("data, binary", [
    (b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 4, True),
    (os.urandom(4096).replace(b"\0", b"\1"), True),       # compressed or encrypted
    ("Öffnungszeiten: neun Uhr".encode("utf-16"), True),  # NUL bytes
    ("Cafés, crèmes et gâteaux à emporter.\n".encode("latin-1") * 20, False),
    ("Grüße aus Köln\n\tTabs, \x1b[1mbold\x1b[0m\f\r\n".encode(), False),
    (b"", False),
])
def test_binary_files_are_told_from_text(data, binary):
    assert inputs.looks_binary(data) == binary


@pytest.mark.parametrize("case, message", [
    ("program", "is a binary file, not text"),
    ("utf-16", "is a binary file, not text"),
    ("too large", "a document may hold at most 4,096 bytes"),
    ("all empty", "no text to ask about: the document is empty"),
])
def test_unusable_documents_are_refused_before_any_request(case, message, model_server,
                                                           tmp_path, capsys, monkeypatch):
    path = tmp_path / "ls.txt"
    if case == "program":  # a copy of a real executable under a text name
        path.write_bytes(Path(sys.executable).resolve().read_bytes()[:300_000])
    elif case == "utf-16":
        path.write_text("Opening hours\n\nNine to five.\n", encoding="utf-16")
    elif case == "too large":
        monkeypatch.setattr(inputs, "MAX_DOCUMENT_BYTES", 4096)
        path.write_text("Text. " * 1000)
    else:
        path.write_text(" \n\n\t\n")
    code, _, err = run(["ask", str(path), "-q", "What?", "--model-url", model_server.url], capsys)
    assert code == 2
    one_line(err)
    assert message in err
    assert model_server.requests == []


@needs_engine
def test_empty_and_non_utf8_documents_get_a_warning(model_server, docs, capsys):
    (docs / "blank.md").write_text("\n  \n")
    (docs / "menu.txt").write_bytes("Menu\n\nCrème brûlée costs four euros.\n".encode("latin-1"))
    code, out, err = run(["ask", str(docs), "-q", "When does the shop open?", "--doc", "shop",
                          "--model-url", model_server.url, "--json"], capsys)
    assert code == 0, err
    assert "warning: %s is empty; it is left out" % (docs / "blank.md") in err
    assert "warning: %s is not UTF-8 text; 3 undecodable bytes were replaced" % (
        docs / "menu.txt") in err
    contents = [r.content for r in model_server.requests_for("/embedding")]
    assert "search_query: " not in contents  # the empty document was not ingested
    assert any("Cr\ufffdme br\ufffdl\ufffde" in c for c in contents)
    code, _, err = run(["ask", str(docs), "-q", "x?", "--doc", "blank",
                        "--model-url", model_server.url], capsys)
    assert code == 2 and "--doc blank is empty" in err


@pytest.mark.parametrize("questions, stdin, message", [
    ([""], None, "the question is empty"),
    (["fine?", "  \t "], None, "question 2 is empty"),
    (["x" * 2001], None, "the question is 2,001 characters long; a question may hold at most "
                         "2,000"),
    (None, "fine?\n\n" + "why " * 300_000 + "\n",
     "the question on line 3 of standard input is 1,199,999 characters long"),
])
def test_empty_and_oversized_questions_are_refused(questions, stdin, message, model_server, docs,
                                                   capsys, monkeypatch):
    argv = ["ask", str(docs), "--model-url", model_server.url]
    for q in questions or []:
        argv += ["-q", q]
    code, out, err = run(argv, capsys, stdin=stdin, monkeypatch=monkeypatch)
    assert code == 2
    one_line(err)
    assert message in err
    assert len(err) < 200 and out == ""  # never echoed back
    assert model_server.requests == []


# --------------------------------------------------------------------------
# The earlier question behind a semantic reuse


def _near(vec, sim):
    """A vector at similarity `sim` to `vec` (both of the fake server's dimension)."""
    n = sum(x * x for x in vec) ** 0.5
    u = [x / n for x in vec]
    w = [0.0] * len(u)
    j = min(range(len(u)), key=lambda i: abs(u[i]))
    w[j] = 1.0
    d = sum(a * b for a, b in zip(w, u))
    w = [a - d * b for a, b in zip(w, u)]
    m = sum(x * x for x in w) ** 0.5
    return [sim * a + (1 - sim * sim) ** 0.5 * b / m for a, b in zip(u, w)]


@needs_engine
def test_a_semantic_reuse_names_the_earlier_question_and_its_score(model_server, docs, capsys):
    first, second = "When does the shop open?", "At what hour does the shop open its doors?"
    model_server.answers[first] = "At nine."
    model_server.vectors[second] = _near(model_server.vector_for(first), 0.95)
    argv = ["ask", str(docs), "-q", first, "-q", second, "-q", first.upper(),
            "--model-url", model_server.url]
    code, out, err = run(argv + ["--json"], capsys)
    assert code == 0, err
    model, semantic, exact = json.loads(out)["answers"]
    assert semantic["source"] == "meaning_memory_semantic"
    assert (semantic["reused_question"], semantic["reused_sim"]) == (first, 0.95)
    assert model["reused_question"] is exact["reused_question"] is None
    code, out, _ = run(argv, capsys)
    assert "    ~  %s (earlier question, sim 0.950)\n" % first in out


def test_semantic_keys_lead_back_to_the_question_they_digest():
    def sha(t):
        return hashlib.sha256(t.encode()).hexdigest()

    sem = [{"question": "Old question?", "doc_id": "a"},
           {"question": "Gateway prompt", "doc_id": None},
           {"question": "Grüße?", "doc_id": "b"}]
    earlier = reused.EarlierQuestions()
    for key, expected in [
        ("a|sem|" + sha("Old question?"), "Old question?"),
        ("|sem|" + sha("Gateway prompt"), "Gateway prompt"),
        ("b|sem|" + sha("Grüße?"), "Grüße?"),
        ("a|sem|" + sha("never asked"), None),
        ("ctxhash|" + sha("old question?"), None),   # an exact key
        (None, None),
    ]:
        assert earlier.question_of(key, sem) == expected
    assert earlier.question_of("a|sem|" + sha("Old question?"), []) == "Old question?"  # kept


@needs_engine
def test_the_store_wrapper_passes_everything_through(model_server, recording_store):
    wrapped = reused.EventKeys(recording_store)
    eng = model_server.engine(wrapped)
    eng.ask("q?", context="c")
    assert eng.exact_mem is recording_store.exact and eng.sem_mem is recording_store.sem
    (args, kwargs), = recording_store.events
    assert wrapped.last_key == args[0] and kwargs == {"is_new": True}


# --------------------------------------------------------------------------
# The embedded server as a child process (standard-library model only)


def test_embedded_server_starts_answers_and_stops():
    srv = model_process.ServerProcess("lexical", sys.executable)
    try:
        assert srv.url.startswith("http://127.0.0.1:")
        r = model_process.post_json(srv.url + "/embedding", {"content": "search_query: hello"})
        assert len(r["embedding"]) == 256
    finally:
        srv.stop()
    assert srv.proc.returncode is not None


def test_embedded_server_failure_is_reported(tmp_path):
    bad = tmp_path / "python"
    bad.write_text("#!/bin/sh\necho 'no numpy here' >&2\nexit 3\n")
    bad.chmod(0o755)
    with pytest.raises(CliError, match="no numpy here"):
        model_process.ServerProcess("minilm", str(bad))


@needs_engine
def test_bundled_demo_runs_to_the_end(capsys, monkeypatch):
    monkeypatch.delenv(model_process.ENV_URL, raising=False)
    monkeypatch.setenv(model_process.ENV_PYTHON, sys.executable)
    code, out, err = run(["demo", "--model", "lexical"], capsys)
    assert code == 0, err
    script = json.loads((commands.DATA_DIR / "questions.json").read_text())
    numbered = {line.split()[0] for line in out.splitlines() if line[:1].isdigit()}
    assert numbered == {str(n) for n in range(1, len(script["steps"]) + 1)}
    assert "embedded lexical server" in out
    assert "extractive stand-in for a language model" in out
    assert out.rstrip().endswith("model server stopped")
