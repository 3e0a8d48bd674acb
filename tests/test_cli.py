"""The qorvane command: argument handling, and its output on the fake model server."""

import io
import json
import os
import sys
from argparse import Namespace
from pathlib import Path

import pytest

try:
    import qorvane  # noqa: F401
except ImportError:  # running from a source tree without installing
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from qorvane import cli, commands, documents, model_process, present  # noqa: E402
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
])
def test_arguments_parse_to_settings(argv, expected):
    args = vars(cli.build_parser().parse_args(argv))
    assert {k: args[k] for k in expected} == expected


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
    ("minilm", (None, None), (0.88, 0.03)),
    ("minilm", (0.5, None), (0.5, 0.03)),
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
