"""Threads sharing one engine while another thread rewrites its memory.

The engine takes no locks, so callers that share it without serialising may
see Python exceptions, but never a crash. The workload runs in a child
process, so that a crash shows as a failed test with the child's output
rather than taking the suite down.
"""
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

WORKLOAD = textwrap.dedent(
    r"""
    import random, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import qorvane_reuse as qr
    from fake_model_server import FakeModelServer

    seconds = float(sys.argv[2])
    srv = FakeModelServer(dim=16).start()
    cfg = srv.config(semantic_threshold=0.5, review_band=0.1)
    eng = qr.ReuseEngine(cfg, qr.MemStore(200))
    words = "open close shop library saturday sunday child adult fee card book".split()
    stop = time.monotonic() + seconds
    errors = {}

    def text(rng, n=4):
        return " ".join(rng.choice(words) for _ in range(n))

    def worker(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            try:
                op = rng.randrange(6)
                doc = rng.choice(["a", "b", "c", None])
                if op == 0:
                    eng.ingest(doc or "a", text(rng, 8) + "\n\n" + text(rng, 8))
                elif op in (1, 2):
                    eng.ask(text(rng), doc_id=doc, context=rng.choice(["", text(rng)]))
                elif op == 3:
                    eng.correct(text(rng, 2), text(rng, 2))
                elif op == 4:
                    eng.gateway_learn(text(rng), text(rng))
                else:
                    eng.gateway_recall(text(rng))
            except Exception as exc:  # unserialised sharing may raise; it must not crash
                errors[type(exc).__name__] = errors.get(type(exc).__name__, 0) + 1

    def vandal():
        rng = random.Random(7)
        while time.monotonic() < stop:
            try:
                sem = eng.sem_mem
                if sem:
                    e = sem[rng.randrange(len(sem))]
                    op = rng.choice([0, 0, 1, 2, 2, 3, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11] if rng.random() < 0.1
                                    else [0, 1, 2, 3, 4, 4, 4, 8, 10])
                    if op == 0:
                        e.pop("q_emb", None)
                    elif op == 1:
                        e["q_emb"] = [rng.random() for _ in range(16)]
                    elif op == 2 and isinstance(e.get("q_emb"), list) and e["q_emb"]:
                        e["q_emb"][rng.randrange(len(e["q_emb"]))] = rng.choice([0.5, 1, None, float("nan")])
                    elif op == 3:
                        e.pop("doc_id", None)
                    elif op == 4:
                        e["answer"] = text(rng, 2)
                    elif op == 5:
                        sem[rng.randrange(len(sem))] = rng.choice([{}, {"answer": "x"}, dict(e), "not a dict"])
                    elif op == 6:
                        del sem[: rng.randrange(len(sem) // 2 + 1)]
                    elif op == 7:
                        sem.reverse()
                    elif op == 8:
                        e["q_emb"] = tuple(e.get("q_emb") or ())
                    elif op == 9:
                        sem.append(e)
                    elif op == 10:
                        sem[rng.randrange(len(sem))] = {"q_emb": [1.0] * 16, "doc_id": "a", "answer": "v"}
                    else:
                        sem._cap = rng.choice([5, 50, 200, 200])
                op = rng.randrange(6)
                if op == 0:
                    cfg.semantic_threshold = rng.choice([0.1, 0.5, 0.9, 2.0])
                elif op == 1:
                    cfg.use_exact, cfg.use_semantic, cfg.use_routing = (rng.random() < 0.7 for _ in range(3))
                elif op == 2 and eng.docs:
                    d = rng.choice(list(eng.docs))
                    rec = eng.docs[d]
                    rng.choice([lambda: rec.update(chunks=[]), lambda: rec.update(emb=[[0.5] * 16]),
                                lambda: eng.docs.pop(d, None), lambda: rec.pop("hash", None)])()
                elif op == 3:
                    eng.exact_mem.clear()
                elif op == 4:
                    eng.corrections.clear()
            except Exception as exc:
                errors["vandal " + type(exc).__name__] = errors.get("vandal " + type(exc).__name__, 0) + 1
            time.sleep(0.0005)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)] + [threading.Thread(target=vandal)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    srv.stop()
    print("survived", eng.stats, errors)
    """
)


def test_shared_engine_under_concurrent_rewrites_survives():
    seconds = os.environ.get("QV_STRESS_SECONDS", "4")
    proc = subprocess.run([sys.executable, "-c", WORKLOAD, HERE, seconds], capture_output=True, text=True,
                          timeout=float(seconds) + 120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-4000:]}"
    assert "survived" in proc.stdout
