# ---------------------------------------------------------------------------
# Fake model server fixtures
#
#   model_server  a running FakeModelServer (tests/fake_model_server.py),
#                 reset before and after each test; one server per session.
#   refused_url   base URL ("http://127.0.0.1:PORT") of a closed port.
#
#   def test_semantic_hit(model_server):
#       model_server.vectors.update({"q one": [1.0, 0.0], "q two": [0.99, 0.141]})
#       eng = qorvane_reuse.ReuseEngine(model_server.config(semantic_threshold=0.9))
#       ...
#       assert [r.content for r in model_server.requests_for("/embedding")] == [...]
#
#   def test_unreachable(refused_url):
#       cfg = qorvane_reuse.ReuseConfig(embedding_url=refused_url + "/embedding")
# ---------------------------------------------------------------------------
import os as _fms_os
import sys as _fms_sys

import pytest

_fms_dir = _fms_os.path.dirname(_fms_os.path.abspath(__file__))
if _fms_dir not in _fms_sys.path:
    _fms_sys.path.insert(0, _fms_dir)

from fake_model_server import FakeModelServer, refused_url as _fms_refused_url  # noqa: E402


@pytest.fixture(scope="session")
def _model_server_session():
    srv = FakeModelServer().start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def model_server(_model_server_session):
    srv = _model_server_session
    srv.reset()
    try:
        yield srv
    finally:
        srv.reset()


@pytest.fixture
def refused_url():
    return _fms_refused_url()
# ------------------------------------------------- end fake model server ---


# ---------------------------------------------------------------------------
# Engine behaviour helpers (events, ingest and routing, ask, gateway)
#
#   sim_vec(s)      a short vector whose similarity to [1, 0, 0, 0], after the
#                   engine normalises both, is `s`: bit-exact for the values
#                   in EXACT_SIMS (integer vectors with an integer norm),
#                   close to `s` otherwise.
#   recording_store a MemStore whose record_event keeps (args, kwargs).
# ---------------------------------------------------------------------------
import math as _eh_math

# similarity -> integer vector whose norm is an integer, so that
# first-component / norm is the correctly rounded double of the similarity
EXACT_SIMS = {
    1.0: [1, 0, 0, 0],
    0.96: [24, 7, 0, 0],
    0.92: [23, 4, 4, 8],
    0.9: [9, 3, 3, 1],
    0.8: [4, 3, 0, 0],
    0.6: [3, 4, 0, 0],
    0.57: [57, 81, 9, 10, 3],
    0.5: [1, 1, 1, 1],
    0.28: [7, 24, 0, 0],
    0.0: [0, 1, 0, 0],
    -1.0: [-1, 0, 0, 0],
}


def _eh_sim_vec(s):
    if s in EXACT_SIMS:
        return list(EXACT_SIMS[s])
    return [s, _eh_math.sqrt(max(0.0, 1.0 - s * s)), 0.0, 0.0]


@pytest.fixture
def sim_vec():
    return _eh_sim_vec


_eh_recording_store_cls = []


def _eh_recording_store_class():
    # built on first use, so that collecting tests never needs the extension
    if not _eh_recording_store_cls:
        import qorvane_reuse

        class RecordingStore(qorvane_reuse.MemStore):
            def __init__(self, *a, **kw):
                super().__init__(*a, **kw)
                self.events = []

            def record_event(self, *args, **kwargs):
                self.events.append((args, kwargs))

        _eh_recording_store_cls.append(RecordingStore)
    return _eh_recording_store_cls[0]


@pytest.fixture
def recording_store(store_kind, make_store):
    if store_kind == "mem":
        return _eh_recording_store_class()()
    return make_store(recording=True)
# -------------------------------------------- end engine behaviour helpers ---


# ---------------------------------------------------------------------------
# The store under test
#
#   store_kind   "mem" here; a module that imports `store_kind` from
#                store_table.py runs each of its tests over MemStore, SQLite
#                and Redis.  For the durable kinds QORVANE_STORE names a fresh
#                store, so engines built without a store get one too, and
#                `recording_store` is a DurableStore that also keeps its events.
#   make_store   make_store(**kw): a fresh store of that kind (kw as for
#                DurableStore; recording=True as above).
#   redis_server one redis-server for the session (tests/redis_fixture.py).
#
# QORVANE_MEMORY is "none" for every test, so the qorvane command remembers
# nothing between tests unless a test says where.
# ---------------------------------------------------------------------------
import itertools as _st_itertools

from redis_fixture import RedisServer as _st_RedisServer, have_redis as _st_have_redis  # noqa: E402

_st_names = _st_itertools.count()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    if not _st_have_redis():
        pytest.skip("redis-server is not installed (tools/run-tests.sh installs it)")
    srv = _st_RedisServer(tmp_path_factory.mktemp("redis")).start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def store_kind():
    return "mem"


def _st_url(kind, request, tmp_path_factory):
    n = next(_st_names)
    if kind == "sqlite":
        return "sqlite:///%s/memory%d.db" % (tmp_path_factory.mktemp("store"), n)
    return request.getfixturevalue("redis_server").url(namespace="t%d" % n)


@pytest.fixture
def make_store(store_kind, request, tmp_path_factory):
    import durable_store
    import qorvane_reuse

    made = []

    def make(recording=False, url=None, **kw):
        if store_kind == "mem" and url is None:
            return qorvane_reuse.MemStore(*([kw["sem_max"]] if "sem_max" in kw else []))
        cls = durable_store.DurableStore
        if recording:
            class RecordingDurableStore(durable_store.DurableStore):
                def record_event(self, *args, **kwargs):
                    self.events.append((args, kwargs))
                    super().record_event(*args, **kwargs)
            cls = RecordingDurableStore
        st = cls(url or _st_url(store_kind, request, tmp_path_factory), **kw)
        if recording:
            st.events = []
        made.append(st)
        return st

    yield make
    for st in made:
        st.close()


@pytest.fixture(autouse=True)
def _st_environment(store_kind, request, tmp_path_factory, monkeypatch):
    monkeypatch.setenv("QORVANE_MEMORY", "none")
    if store_kind == "mem":
        monkeypatch.delenv("QORVANE_STORE", raising=False)
    else:
        monkeypatch.setenv("QORVANE_STORE", _st_url(store_kind, request, tmp_path_factory))
# ------------------------------------------------------ end store under test ---


# ---------------------------------------------------------------------------
# durable(cls=None, **attrs): installs a stand-in durable_store module whose
# DurableStore is cls (and whose other names are attrs); durable() makes its
# import fail. The real module, if any, comes back after the test.
# ---------------------------------------------------------------------------
import sys as _ds_sys
import types as _ds_types


@pytest.fixture
def durable(monkeypatch):
    monkeypatch.delitem(_ds_sys.modules, "durable_store", raising=False)

    def install(cls=None, **attrs):
        if cls is None and not attrs:
            monkeypatch.setitem(_ds_sys.modules, "durable_store", None)   # import fails
            return None
        mod = _ds_types.ModuleType("durable_store")
        if cls is not None:
            mod.DurableStore = cls
        vars(mod).update(attrs)
        monkeypatch.setitem(_ds_sys.modules, "durable_store", mod)
        return mod
    return install
# ------------------------------------------------------------ end durable ---
