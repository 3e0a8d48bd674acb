"""The durable stores under the faults users meet: a writer killed mid-burst,
many processes at once, a Redis server that goes away and comes back."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import qorvane_reuse
from durable_store import DurableStore, StoreError
from redis_fixture import RedisServer, have_redis
from store_worker import CONTEXT, question

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_worker.py")


# the tests that take a store run on each durable kind (conftest's store_kind)
DURABLE = pytest.mark.parametrize("store_kind", ["sqlite", "redis"])


@pytest.fixture
def store_url(make_store):
    st = make_store(sem_max=100000)  # creates the store; the workers open it by URL
    return st.url


def worker(store_url, model_server, name, count, shared=0):
    return subprocess.Popen([sys.executable, WORKER, store_url, model_server.url, name, str(count), str(shared)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def key_of(q):
    return qorvane_reuse._sha(CONTEXT) + "|" + qorvane_reuse._sha(qorvane_reuse._norm(q))


@DURABLE
def test_writer_killed_mid_burst_loses_no_returned_ask(model_server, store_url):
    p = worker(store_url, model_server, "w", 0)
    acked = []

    def read():
        for line in p.stdout:
            acked.append(line.rstrip("\n"))
    reader = threading.Thread(target=read)
    reader.start()
    deadline = time.monotonic() + 60
    while len(acked) < 60 and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.005)
    time.sleep(0.0037)  # somewhere inside the next asks
    p.send_signal(signal.SIGKILL)
    p.wait()
    reader.join()
    assert len(acked) >= 60, p.stderr.read()
    st = DurableStore(store_url)
    assert st.integrity_check() == "ok"
    sem_questions = {e["question"] for e in st.sem}
    missing = [q for q in acked if key_of(q) not in st.exact or q not in sem_questions]
    assert not missing
    st.close()


@DURABLE
@pytest.mark.parametrize("procs", [2, 4, 8])
def test_processes_asking_at_once_lose_nothing(model_server, store_url, procs):
    shared, count = 8, 24
    ps = [worker(store_url, model_server, "w%d" % i, count, shared) for i in range(procs)]
    outs = [p.communicate(timeout=120) for p in ps]
    for p, (out, err) in zip(ps, outs):
        assert p.returncode == 0 and "locked" not in err, err
        assert len(out.splitlines()) == count
    st = DurableStore(store_url)
    assert st.integrity_check() == "ok"
    asked = {question("w%d" % i, j, shared) for i in range(procs) for j in range(count)}
    assert {key_of(q) for q in asked} <= set(st.exact)
    per_question = {}
    for e in st.sem:
        per_question[e["question"]] = per_question.get(e["question"], 0) + 1
    assert set(per_question) == asked
    # an own question is answered once; a shared one at most once per process
    assert all(n == 1 for q, n in per_question.items() if not q.startswith("Shared"))
    assert all(1 <= n <= procs for q, n in per_question.items() if q.startswith("Shared"))
    st.close()


def test_redis_restart_fails_clearly_then_recovers(model_server, tmp_path):
    if not have_redis():
        pytest.skip("redis-server is not installed")
    srv = RedisServer(tmp_path).start()
    try:
        st = DurableStore(srv.url(namespace="r"))
        eng = model_server.engine(st)
        first = eng.ask("Before the restart?", context="c")
        srv.stop()
        for q in ("Before the restart?", "During the restart?"):
            with pytest.raises(StoreError) as e:
                eng.ask(q, context="c")
            assert "memory store redis://127.0.0.1:%d/0?namespace=r is unreachable" % srv.port in str(e.value)
        srv.start()
        again = eng.ask("Before the restart?", context="c")
        assert (again["source"], again["claim"]) == ("meaning_memory_exact", first["claim"])
        assert eng.ask("After the restart?", context="c")["source"] == "model"
        assert st.integrity_check() == "ok"
        st.close()
        reopened = DurableStore(srv.url(namespace="r"))
        assert len(reopened.exact) == len(reopened.sem) == 2
        reopened.close()
    finally:
        srv.stop()
