"""The qorvane command's memory: kept between runs by default, chosen with
--memory, managed with `qorvane memory`, and honest about edited documents."""

import json
import sqlite3

import pytest

from qorvane import cli

LIBRARY = "The library opens at nine on Saturdays.\n\nBooks are lent for three weeks."
EDITED = "The library opens at ten on Saturdays.\n\nBooks are lent for three weeks."
Q = "When does the library open on Saturdays?"


def run(argv, capsys):
    try:
        code = cli.main(argv)
    except SystemExit as e:
        code = e.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A user whose memory is the default file in their own data folder."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.delenv("QORVANE_MEMORY", raising=False)
    monkeypatch.delenv("QORVANE_STORE", raising=False)
    doc = tmp_path / "library.md"
    doc.write_text(LIBRARY)
    return tmp_path


def ask(model_server, capsys, doc, *more):
    code, out, err = run(["ask", str(doc), "-q", Q, "--model-url", model_server.url, "--json", *more], capsys)
    assert code == 0, err
    return json.loads(out), err


def test_a_second_run_is_answered_from_the_default_memory(model_server, home, capsys):
    first, _ = ask(model_server, capsys, home / "library.md")
    second, _ = ask(model_server, capsys, home / "library.md")
    assert first["answers"][0]["source"] == "model"
    assert second["answers"][0]["source"] == "meaning_memory_exact"
    assert second["summary"]["calls_avoided_pct"] == 100.0
    assert (home / "data" / "qorvane" / "memory.db").is_file()
    # the unchanged document was not embedded again
    assert [r.content for r in model_server.requests_for("/embedding")].count(
        "search_query: Books are lent for three weeks.") == 1


def test_memory_none_and_an_explicit_path(model_server, home, capsys):
    ask(model_server, capsys, home / "library.md", "--memory", "none")
    again, _ = ask(model_server, capsys, home / "library.md", "--memory", "none")
    assert again["answers"][0]["source"] == "model"
    assert not (home / "data" / "qorvane" / "memory.db").exists()
    mine = home / "mine.db"
    ask(model_server, capsys, home / "library.md", "--memory", str(mine))
    again, _ = ask(model_server, capsys, home / "library.md", "--memory", "sqlite://%s" % mine)
    assert again["answers"][0]["source"] == "meaning_memory_exact"


def test_an_edited_document_is_reported_once_and_answered_afresh(model_server, home, capsys):
    ask(model_server, capsys, home / "library.md")
    (home / "library.md").write_text(EDITED)
    got, err = ask(model_server, capsys, home / "library.md")
    assert err.count("library.md changed since last time: 1 remembered answer dropped, 0 kept") == 1
    assert got["answers"][0]["source"] == "model"
    _, err = ask(model_server, capsys, home / "library.md")
    assert "changed since last time" not in err


def test_memory_actions(model_server, home, capsys, tmp_path):
    ask(model_server, capsys, home / "library.md")
    code, out, _ = run(["memory", "stats", "--json"], capsys)
    stats = json.loads(out)
    assert code == 0 and (stats["exact"], stats["sem"], stats["docs"]) == (1, 1, 1)
    assert stats["space"]["dim"] == 64
    code, out, _ = run(["memory", "list"], capsys)
    assert "[library] " + Q in out and "documents: 1" in out
    export = tmp_path / "m.jsonl"
    assert run(["memory", "export", str(export)], capsys)[0] == 0
    assert run(["memory", "clear"], capsys)[0] == 1  # says what would go, does nothing
    code, out, _ = run(["memory", "clear", "--yes"], capsys)
    assert code == 0 and "forgot 1 answers" in out
    assert json.loads(run(["memory", "stats", "--json"], capsys)[1])["exact"] == 0
    code, out, _ = run(["memory", "import", str(export)], capsys)
    assert code == 0 and out.startswith("3 records added")
    again, _ = ask(model_server, capsys, home / "library.md")
    assert again["answers"][0]["source"] == "meaning_memory_exact"


def test_memory_of_another_embedding_space_is_one_clear_error(model_server, home, capsys):
    ask(model_server, capsys, home / "library.md")
    db = sqlite3.connect(home / "data" / "qorvane" / "memory.db")
    db.execute("UPDATE meta SET v = ? WHERE k = 'space'",
               (json.dumps({"model": "another-model", "version": "", "dim": 64}),))
    db.commit()
    db.close()
    code, _, err = run(["ask", str(home / "library.md"), "-q", Q, "--model-url", model_server.url], capsys)
    assert code == 2 and err.count("\n") == 1 and "another-model" in err
    assert err.rstrip().endswith("to start that memory afresh: qorvane memory clear --yes")
    # what the message says works: the cleared memory takes the new space
    assert run(["memory", "clear", "--yes"], capsys)[0] == 0
    answered, _ = ask(model_server, capsys, home / "library.md")
    assert answered["answers"][0]["source"] == "model"
    again, _ = ask(model_server, capsys, home / "library.md")
    assert again["answers"][0]["source"] == "meaning_memory_exact"


def test_memory_actions_without_memory(home, capsys):
    code, _, err = run(["memory", "stats"], capsys)
    assert code == 2 and "no memory yet" in err
    code, _, err = run(["memory", "--memory", "none", "stats"], capsys)
    assert code == 2 and "nothing to manage" in err
