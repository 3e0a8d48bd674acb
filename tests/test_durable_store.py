"""The durable stores themselves: what lasts, in which order, what is shared,
and how they refuse what they cannot use."""

import gc
import hashlib
import json
import logging
import os
import sqlite3
import warnings
import weakref

import pytest

import durable_store
import qorvane_reuse
from durable_store import DurableStore, SpaceMismatch, StoreError, open_store
from durable_store.urls import parse


# the tests that take a store run on each durable kind (conftest's store_kind)
DURABLE = pytest.mark.parametrize("store_kind", ["sqlite", "redis"])


def entry(i, doc=None, dim=4):
    return {"q_emb": [float(i)] + [0.5] * (dim - 1), "question": "q%d" % i, "answer": "a%d" % i,
            "doc_id": doc, "event": None}


def test_module_is_cheap_and_offers_no_sem_max():
    assert not hasattr(durable_store, "SEM_MAX")
    import subprocess
    import sys
    code = "import sys, durable_store; print('redis' in sys.modules, 'sqlite3' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]


def test_unset_variable_means_memstore(monkeypatch):
    monkeypatch.delenv("QORVANE_STORE", raising=False)
    with pytest.raises(StoreError, match="QORVANE_STORE"):
        DurableStore()
    assert type(qorvane_reuse.default_store()) is qorvane_reuse.MemStore
    assert type(open_store("none")) is qorvane_reuse.MemStore


def test_variable_gives_a_durable_default_store(monkeypatch, tmp_path):
    monkeypatch.setenv("QORVANE_STORE", "sqlite:///%s/m.db" % tmp_path)
    st = qorvane_reuse.default_store()
    try:
        assert isinstance(st, DurableStore) and os.path.exists(tmp_path / "m.db")
    finally:
        st.close()


@pytest.mark.parametrize("url, kind, fields", [
    ("sqlite:///tmp/x.db", "sqlite", {"path": "/tmp/x.db", "synchronous": "NORMAL", "namespace": "default"}),
    ("sqlite:rel/x.db?synchronous=full&namespace=n1", "sqlite",
     {"path": "rel/x.db", "synchronous": "FULL", "namespace": "n1"}),
    ("redis://:pw@h:6379/2?namespace=team-a&events=5", "redis",
     {"redis_url": "redis://:pw@h:6379/2", "namespace": "team-a", "events_max": 5,
      "display": "redis://:***@h:6379/2?namespace=team-a&events=5"}),
    ("rediss://user:pw@h/0?ssl_cert_reqs=none", "redis",
     {"redis_url": "rediss://user:pw@h/0?ssl_cert_reqs=none", "display": "rediss://user:***@h/0?ssl_cert_reqs=none"}),
])
def test_url_forms(url, kind, fields):
    u = parse(url)
    assert u.kind == kind
    assert {k: getattr(u, k) for k in fields} == fields


@pytest.mark.parametrize("url, message", [
    ("memcached://h", "unknown kind"),
    ("sqlite://host/x.db", "sqlite:///absolute"),
    ("sqlite:///x.db?synchronous=off", "synchronous"),
    ("redis://h/0?namespace=a{b}", "namespace"),
    ("redis://:hunter2@h/0?events=-1", "events"),
])
def test_bad_urls_are_refused_with_the_password_masked(url, message):
    with pytest.raises(StoreError, match=message) as e:
        parse(url)
    assert "hunter2" not in str(e.value)


# --------------------------------------------------------- the contract


@DURABLE
def test_everything_lasts_in_insertion_order(make_store):
    st = make_store(sem_max=100)
    st.corrections["b claim"] = {"to": "B", "scope": "similar"}
    st.corrections["a claim"] = {"to": "A", "scope": "all"}
    st.corrections["b claim"] = {"to": "B2", "scope": "similar"}  # replaced: keeps its place
    st.docs["d"] = {"chunks": ["x"], "emb": [[1.0, 0.0, 0.0, 0.0]], "hash": "h"}
    st.docs[7] = {"chunks": ["y"], "emb": [[0.0, 1.0, 0.0, 0.0]], "hash": "h7"}
    for i in range(5):
        st.sem.append(entry(i, doc="d" if i % 2 else None))
        st.exact["k%d" % (4 - i)] = "v%d" % i
    st.record_event("k0", "v0", "model", "ACCEPT", [1, 2, 4], is_new=True)

    again = make_store(url=st.url, sem_max=100)
    assert list(again.corrections.items()) == [("b claim", {"to": "B2", "scope": "similar"}),
                                              ("a claim", {"to": "A", "scope": "all"})]
    assert again.sem == [entry(i, doc="d" if i % 2 else None) for i in range(5)]
    assert type(again.sem) is qorvane_reuse._BoundedList and again.sem._cap == 100
    assert list(again.exact.items()) == [("k%d" % (4 - i), "v%d" % i) for i in range(5)]
    assert list(again.docs) == ["d", 7] and again.docs.get(7)["hash"] == "h7"
    assert again.docs.get("nope") is None and again.docs.get("nope", 1) == 1
    ev = again.events()[-1]
    assert {k: ev[k] for k in ("key", "answer", "source", "route", "path", "is_new")} == \
        {"key": "k0", "answer": "v0", "source": "model", "route": "ACCEPT", "path": [1, 2, 4], "is_new": True}
    assert again.integrity_check() == "ok"


@DURABLE
def test_vectors_come_back_bit_for_bit(make_store):
    st = make_store()
    v = [0.1, 1 / 3, -2.5e-308, 5e-324, float("inf"), -0.0, 1e300, 0.7]
    st.sem.append({"q_emb": v, "question": "\ud800 q", "answer": ["not", "a", "string"], "doc_id": None,
                   "event": None})
    got = make_store(url=st.url).sem[0]
    assert [x.hex() for x in got["q_emb"]] == [x.hex() for x in v]
    assert got["question"] == "\ud800 q" and got["answer"] == ["not", "a", "string"]


@DURABLE
def test_writes_of_two_processes_interleave_in_one_order(make_store):
    a = make_store(sem_max=4)
    b = make_store(url=a.url, sem_max=4)
    for i in range(6):
        (a if i % 2 else b).sem.append(entry(i))
        (b if i % 2 else a).exact["k%d" % i] = i
    a.refresh()
    b.refresh()
    want = [entry(i) for i in range(2, 6)]  # the capacity applies once, to the shared memory
    assert a.sem == want and b.sem == want
    assert list(a.exact.items()) == list(b.exact.items()) == [("k%d" % i, i) for i in range(6)]
    del a.exact["k3"]
    b.exact["k0"] = "new"
    a.refresh()
    b.refresh()
    assert list(a.exact.items()) == list(b.exact.items()) == [("k0", "new"), ("k1", 1), ("k2", 2), ("k4", 4),
                                                              ("k5", 5)]


@DURABLE
def test_engine_over_a_reopened_store_reuses_and_searches_by_index(model_server, make_store):
    st = make_store()
    eng = model_server.engine(st)
    eng.ingest("guide", "The warranty lasts two years.\n\nShipping is free.")
    first = eng.ask("How long is the warranty?", doc_id="guide")
    st.close()
    again = make_store(url=st.url)
    eng2 = model_server.engine(again)
    # the engine's semantic index only serves an exact _BoundedList of plain dicts
    assert type(eng2.sem_mem) is qorvane_reuse._BoundedList
    assert type(eng2.sem_mem[0]) is dict and type(eng2.sem_mem[0]["q_emb"]) is list
    exact = eng2.ask("How long is the warranty?", doc_id="guide")
    assert (exact["source"], exact["claim"]) == ("meaning_memory_exact", first["claim"])
    eng2.cfg.use_exact = False
    sem = eng2.ask("How long is the warranty?", doc_id="guide")
    assert (sem["source"], sem["claim"]) == ("meaning_memory_semantic", first["claim"])
    assert len(model_server.requests_for("/completion")) == 1


@DURABLE
def test_a_store_dropped_unclosed_is_freed_at_once(make_store):
    # no reference cycle keeps a dropped store (and all its memory) waiting for
    # the cyclic collector; what it handed out then refuses writes clearly
    st = DurableStore(make_store().url)
    st.exact["k"] = "v"
    exact, sem = st.exact, st.sem
    gone = weakref.ref(st)
    gc.disable()
    try:
        del st
        assert gone() is None
    finally:
        gc.enable()
    assert exact == {"k": "v"}
    for write in (lambda: exact.__setitem__("k2", "v2"), lambda: sem.append(entry(1))):
        with pytest.raises(StoreError, match="gone"):
            write()


@DURABLE
@pytest.mark.parametrize("enabled, program_frozen", [(True, False), (False, False), (True, True)])
def test_opening_leaves_the_collector_as_it_was(make_store, enabled, program_frozen):
    url = make_store().url
    DurableStore(url).sem_extend([entry(i) for i in range(50)])
    held = [[i] for i in range(20000)] if program_frozen else []
    was = gc.isenabled()
    try:
        if program_frozen:
            gc.freeze()  # as a server does before it forks its workers
        (gc.enable if enabled else gc.disable)()
        st = DurableStore(url)
        assert len(st.sem) == 50 and gc.isenabled() is enabled
        if program_frozen:
            assert gc.get_freeze_count() >= len(held)
        st.close()
    finally:
        gc.unfreeze()
        (gc.enable if was else gc.disable)()
    del held


@pytest.mark.parametrize("store_kind", ["redis"])
def test_a_forked_child_talks_over_a_connection_of_its_own(make_store):
    st = make_store()
    st.exact["parent"] = "1"
    st.record_event("k1", "a", "model", "ACCEPT", [1], is_new=True)
    st.refresh()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            st.exact["child"] = "2"
            code = 0 if dict(st.exact) == {"parent": "1", "child": "2"} else 2
            # leaves with the event's reply unread: on a shared socket the
            # parent would take it for the reply to its own next command
            st.record_event("k2", "a", "model", "ACCEPT", [1], is_new=True)
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    st.refresh()
    assert dict(st.exact) == {"parent": "1", "child": "2"}
    assert [e["key"] for e in st.events()] == ["k1", "k2"]


@pytest.mark.parametrize("store_kind", ["redis"])
def test_an_event_the_server_refuses_is_reported_by_the_next_one(make_store):
    import redis

    st = make_store()
    redis.Redis.from_url(st.url.split("?")[0]).set("qv:{%s}:events" % st.stats()["namespace"], "not a stream")
    st.record_event("k1", "a", "model", "ACCEPT", [1], is_new=True)  # sent; its reply is read later
    st.exact["k"] = "v"  # reads that reply on the way, and still succeeds
    with pytest.raises(StoreError, match="event log refused an event"):
        st.record_event("k2", "a", "model", "ACCEPT", [1], is_new=True)
    assert dict(st.exact) == {"k": "v"}


@DURABLE
def test_list_edits_other_than_append_are_undone(make_store):
    st = make_store()
    st.sem.append(entry(1))
    st.sem.append(entry(2))
    del st.sem[0]          # not a store operation: the next read restores the stored list
    assert st.sem == [entry(1), entry(2)]


@DURABLE
def test_export_import_and_clear(make_store, tmp_path):
    st = make_store(space={"model": "m", "version": "1", "dim": 4})
    st.docs["d"] = {"chunks": ["x"], "emb": [[1.0, 0.0, 0.0, 0.0]], "hash": "h"}
    st.exact["h|q"] = "a"
    st.corrections["c"] = {"to": "C", "scope": "similar"}
    st.sem.append(entry(1, doc="d"))
    path = tmp_path / "m.jsonl"
    with open(path, "w") as fp:
        assert st.export_jsonl(fp) == 4
    st.clear()
    assert st.stats()["exact"] == st.stats()["sem"] == 0 and st.space["model"] == "m"
    with open(path) as fp:
        assert st.import_jsonl(fp) == 4
    assert list(st.records())[1:] == [json.loads(line) for line in path.read_text().splitlines()][1:]
    other = make_store(space={"model": "other", "version": "", "dim": 4})
    with open(path) as fp, pytest.raises(StoreError, match="'m'"):
        other.import_jsonl(fp)


# --------------------------------------------------------- embedding space


@DURABLE
def test_another_embedding_space_is_refused_and_nothing_changes(make_store):
    st = make_store(space={"model": "minilm", "version": "2", "dim": None})
    st.sem.append(entry(1, dim=4))
    assert make_store(url=st.url).space == {"model": "minilm", "version": "2", "dim": 4}
    for space in ({"model": "other", "version": "2", "dim": 4}, {"model": "minilm", "version": "3", "dim": 4},
                  {"model": "minilm", "version": "2", "dim": 8}):
        with pytest.raises(StoreError, match="minilm"):
            make_store(url=st.url, space=space)
    with pytest.raises(StoreError, match="4-dimension"):
        st.sem.append(entry(2, dim=8))
    assert make_store(url=st.url).sem == [entry(1)]
    # a space recorded without a version takes the version the same model names later
    bare = make_store(space={"model": "minilm", "version": "", "dim": 4})
    bare.sem.append(entry(1, dim=4))
    assert make_store(url=bare.url, space={"model": "minilm", "version": "7", "dim": 4}).space["version"] == "7"
    with pytest.raises(SpaceMismatch, match="version '7'"):
        make_store(url=bare.url, space={"model": "minilm", "version": "8", "dim": 4})


@DURABLE
def test_a_memory_without_vectors_takes_a_new_space(make_store):
    st = make_store(space={"model": "minilm", "version": "2", "dim": 4})
    st.sem.append(entry(1, dim=4))
    st.exact["h|q"] = "a"
    # cleared by someone who opened it without naming a space: nothing of the old space is left
    make_store(url=st.url).clear()
    new = {"model": "minilm", "version": "3", "dim": 8}
    assert make_store(url=st.url, space=new).space == new
    # exact memory and corrections hold no vectors: alone they keep no space
    fresh = make_store(space={"model": "a", "version": "", "dim": 4})
    fresh.exact["h|q"] = "a"
    assert make_store(url=fresh.url, space=new).space == new
    assert make_store(url=fresh.url).exact == {"h|q": "a"}


# --------------------------------------------------------- what cannot be opened


def _file_digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def test_foreign_corrupt_and_newer_sqlite_files_are_refused_untouched(tmp_path):
    foreign = tmp_path / "foreign.db"
    db = sqlite3.connect(foreign)
    db.execute("CREATE TABLE users(name TEXT)")
    db.execute("INSERT INTO users VALUES ('ada')")
    db.commit()
    db.close()
    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(os.urandom(8192))
    cut = tmp_path / "cut.db"
    st = DurableStore("sqlite:///%s" % cut)
    for i in range(300):
        st.sem.append(entry(i, dim=64))
    st.close()
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    newer = tmp_path / "newer.db"
    DurableStore("sqlite:///%s" % newer).close()
    db = sqlite3.connect(newer)
    db.execute("PRAGMA user_version=99")
    db.close()
    cases = [(foreign, "holds other data"), (garbage, "damaged or not a qorvane memory"),
             (cut, "damaged"), (newer, "schema version 99, newer")]
    for path, message in cases:
        before = _file_digest(path)
        with pytest.raises(StoreError, match=message) as e:
            DurableStore("sqlite:///%s" % path)
        assert str(e.value).count("\n") == 0 and str(path) in str(e.value)
        assert _file_digest(path) == before, path


def test_missing_folder_is_a_clear_error(tmp_path):
    with pytest.raises(StoreError, match="does not exist"):
        DurableStore("sqlite:///%s/no/such/dir/m.db" % tmp_path)


def test_wrong_redis_password_is_one_clear_error_that_keeps_the_password_out(tmp_path, caplog):
    from redis_fixture import RedisServer, have_redis

    if not have_redis():
        pytest.skip("redis-server is not installed")
    caplog.set_level(logging.DEBUG)
    with RedisServer(tmp_path, password="right-secret-1") as srv:
        good = DurableStore(srv.url(namespace="p"))
        good.exact["k"] = "v"
        good.close()
        for pw in ("wrong-secret-2", None):
            url = srv.url(namespace="p", password=pw) if pw else "redis://127.0.0.1:%d/0?namespace=p" % srv.port
            with pytest.raises(StoreError, match="refused the credentials") as e:
                DurableStore(url)
            for secret in ("right-secret-1", "wrong-secret-2"):
                assert secret not in str(e.value) and secret not in repr(e.value)
        assert "right-secret-1" not in caplog.text and "wrong-secret-2" not in caplog.text
        again = DurableStore(srv.url(namespace="p"))
        assert dict(again.exact) == {"k": "v"} and "right-secret-1" not in repr(again) + again.url
        again.close()
