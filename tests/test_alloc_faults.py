"""Allocation failure inside the extension's C++ code, at every entry point.

The extension carries a private hook (bound as ``__alloc_fault__`` only
when QV_ALLOC_FAULT_HOOK is set at import) that makes every C++ allocation
after the first N fail.  For each operation a fresh interpreter counts the
allocations one call makes, then runs the call again for every N below that
count: each run must either raise MemoryError or give the answer it gives
without faults, and the interpreter must live on (no std::terminate), with
the engine still usable afterwards.
"""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

DOC = "The bridge is made of granite.\n\nThe river Vell runs north.\n\nArdmore has a library."


def _setup(server):
    """A fresh engine with a document, answers in both memories and a correction."""
    import qorvane_reuse as q

    eng = q.ReuseEngine(server.config())
    eng.ingest("doc", DOC)
    eng.ask("What is the bridge made of?", doc_id="doc")
    eng.gateway_learn("capital of France", "Paris")
    eng.correct("Lyon", "Paris")
    return eng


def _operations():
    """name -> (needs an engine, call)."""
    import qorvane_reuse as q

    q_emb = [1.0] + [0.0] * 63
    return {
        "ReuseConfig": (False, lambda e: vars(q.ReuseConfig(n_predict=3))),
        "MemStore": (False, lambda e: sorted(vars(q.MemStore(5)))),
        "MemStore.record_event": (False, lambda e: q.MemStore().record_event("k", "a", "s", "r", [1], True)),
        "_BoundedList.append": (False, lambda e: _append(q)),
        "default_store": (False, lambda e: type(q.default_store()).__name__),
        "_sha": (False, lambda e: q._sha("caf\u00e9 \U0001f600")),
        "_norm": (False, lambda e: [q._norm("  What, is THIS.  "), q._norm("\u00c9t\u00c9, \u4e2d\u6587.")]),
        "_cos": (False, lambda e: q._cos([0.6, 0.8, 2], (0.6, 0.8))),
        "ReuseEngine": (False, lambda e: sorted(vars(q.ReuseEngine()))),
        "properties": (True, lambda e: [len(e.docs), len(e.exact_mem), len(e.sem_mem), len(e.corrections)]),
        "_embed": (True, lambda e: e._embed("a question")),
        "_call": (True, lambda e: e._call("Some context.", "a question")),
        "ingest": (True, lambda e: e.ingest("doc2", DOC)),
        "_route_context": (True, lambda e: e._route_context("doc", q_emb, [])),
        "_apply_correction": (True, lambda e: e._apply_correction("it is Lyon", [])),
        "correct": (True, lambda e: e.correct("Marseille", "Paris", scope="all")),
        "_event": (True, lambda e: e._event("q", "c", 80, "ACCEPT", "model", {"input": "ask"}, [], None)),
        "ask exact": (True, lambda e: e.ask("What is the bridge made of?", doc_id="doc")),
        "ask semantic": (True, lambda e: _semantic_ask(e)),
        "ask model routed": (True, lambda e: e.ask("Where does the river Vell run?", doc_id="doc")),
        "ask model context": (True, lambda e: e.ask("Who?", context="Ann wrote it.")),
        "gateway_recall exact": (True, lambda e: e.gateway_recall("Capital of France.")),
        "gateway_recall semantic": (True, lambda e: _semantic_recall(e)),
        "gateway_learn": (True, lambda e: e.gateway_learn("largest city", "Paris")),
        "summary": (True, lambda e: e.summary()),
    }


def _append(q):
    b = q._BoundedList(2)
    for i in range(4):
        b.append(i)
    return list(b)


def _semantic_ask(eng):
    eng.cfg.use_exact = False
    return eng.ask("What is the bridge made of?", doc_id="doc")


def _semantic_recall(eng):
    eng.cfg.use_exact = False
    return eng.gateway_recall("capital of France")


def _comparable(value):
    return json.loads(json.dumps(value, default=repr))


def _sweep(name):
    """Runs in the child: prints one JSON line with what every N gave."""
    import qorvane_reuse as q
    from fake_model_server import FakeModelServer

    hook = q.__alloc_fault__
    needs_engine, call = _operations()[name]
    with FakeModelServer() as server:
        def fresh():
            return _setup(server) if needs_engine else None

        eng = fresh()
        hook(10 ** 12)
        expected = _comparable(call(eng))
        count = hook(None)
        outcomes = []
        for n in range(count):
            eng = fresh()
            hook(n)
            try:
                got = _comparable(call(eng))
                outcome = "same" if got == expected else "different: %r" % (got,)
            except MemoryError:
                outcome = "MemoryError"
            except BaseException as exc:  # anything else is a fault of the boundary
                outcome = "%s: %s" % (type(exc).__name__, exc)
            finally:
                hook(None)
            # The engine lives on: the same call succeeds without faults.
            if eng is not None:
                call(eng)
            outcomes.append(outcome)
    print(json.dumps({"count": count, "outcomes": outcomes}))


OPERATIONS = [
    "ReuseConfig", "MemStore", "MemStore.record_event", "_BoundedList.append", "default_store", "_sha", "_norm", "_cos",
    "ReuseEngine", "properties", "_embed", "_call", "ingest", "_route_context", "_apply_correction",
    "correct", "_event", "ask exact", "ask semantic", "ask model routed", "ask model context",
    "gateway_recall exact", "gateway_recall semantic", "gateway_learn", "summary",
]


def test_every_operation_is_swept():
    assert sorted(_operations()) == sorted(OPERATIONS)


@pytest.mark.parametrize("name", OPERATIONS)
def test_failed_allocation_raises_memory_error(name):
    env = dict(os.environ, QV_ALLOC_FAULT_HOOK="1")
    env.pop("QORVANE_TIMEOUT_SCALE", None)
    proc = subprocess.run([sys.executable, __file__, name], env=env, cwd=HERE,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    bad = {n: o for n, o in enumerate(result["outcomes"]) if o not in ("MemoryError", "same")}
    assert not bad, bad
    if result["count"]:
        assert "MemoryError" in result["outcomes"]


@pytest.mark.parametrize("value, bound", [(None, False), ("", False), ("0", False), ("1", True)])
def test_the_hook_is_bound_only_when_asked_for(value, bound):
    env = {k: v for k, v in os.environ.items() if k != "QV_ALLOC_FAULT_HOOK"}
    if value is not None:
        env["QV_ALLOC_FAULT_HOOK"] = value
    code = "import qorvane_reuse; print(hasattr(qorvane_reuse, '__alloc_fault__'))"
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == str(bound), proc.stderr


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    _sweep(sys.argv[1])
