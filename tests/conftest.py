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
