"""Per-operation medians of the engine's hot paths.

    .venv/bin/python bench/bench_engine.py [--quick]

- exact-hit ask (no model-server request at all);
- semantic-tier ask and gateway_recall over 1,000 / 10,000 / 100,000
  remembered entries of 384 and 768 dimensions: the newest entry is the
  query's own vector, so every call embeds the question, scans all of
  semantic memory and serves the hit (the embedding request alone is shown
  beside it);
- routing (_route_context) over documents of 10 / 100 / 1,000 chunks;
- for scale, the same scan written in pure Python.

The test model server runs as a child process on loopback and answers at
once. Prints medians; asserts nothing.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import qorvane_reuse as qr  # noqa: E402


def median_us(fn, repeat, warmup=2):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000.0


def start_server(dim):
    from fake_model_server import refused_url  # noqa: F401  (import check only)
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "fake_model_server.py"), "--port", str(port), "--dim", str(dim)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proc.stdout.readline()  # "listening on ..."
    return proc, "http://127.0.0.1:%d" % port


def unit(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    n = sum(x * x for x in v) ** 0.5
    return [x / n for x in v]


def py_scan(q, sem):
    best, best_c = None, -1.0
    for e in sem:
        s = sum(x * y for x, y in zip(q, e["q_emb"]))
        if s > best_c:
            best, best_c = e, s
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    args = ap.parse_args()
    sizes = [1000, 10000] if args.quick else [1000, 10000, 100000]
    rng = random.Random(7)
    question = "How long is the warranty on the frame?"

    print("%-44s %12s" % ("operation", "median us"))
    for dim in (384, 768):
        proc, url = start_server(dim)
        try:
            cfg = qr.ReuseConfig(completion_url=url + "/completion", embedding_url=url + "/embedding")
            eng = qr.ReuseEngine(cfg, qr.MemStore(200000))
            q = eng._embed(question)
            print("%-44s %12.1f" % ("_embed (%d-d, request + parse)" % dim, median_us(lambda: eng._embed(question), 50)))
            if dim == 384:
                eng.exact_mem[qr._sha("") + "|" + qr._sha(qr._norm(question))] = "Two years."
                print("%-44s %12.1f" % ("ask, exact hit", median_us(lambda: eng.ask(question), 2000)))
                eng.exact_mem.clear()
            cfg.use_exact = False
            pool = [unit(rng, dim) for _ in range(1000)]
            sem = eng.sem_mem
            for n in sizes:
                sem.clear()
                for i in range(n - 1):
                    # fresh float objects per entry, laid out as a parsed response lays them out
                    sem.append({"q_emb": [x + 0.0 for x in pool[i % 1000]], "question": "q%d" % i, "answer": "a",
                                "doc_id": None, "event": None})
                sem.append({"q_emb": list(q), "question": question, "answer": "Two years.",
                            "doc_id": None, "event": None})
                rep = 5 if n >= 100000 else 20
                t_ask = median_us(lambda: eng.ask(question), rep)
                t_gw = median_us(lambda: eng.gateway_recall(question), rep)
                print("%-44s %12.1f" % ("ask, semantic hit, %dk x %d" % (n // 1000, dim), t_ask))
                print("%-44s %12.1f" % ("gateway_recall, semantic hit, %dk x %d" % (n // 1000, dim), t_gw))
                if n == 10000:
                    t_py = median_us(lambda: py_scan(q, sem), 3, warmup=1)
                    print("%-44s %12.1f" % ("pure-Python scan, 10k x %d (for scale)" % dim, t_py))
            sem.clear()
            if dim == 384:
                for chunks in (10, 100, 1000):
                    eng.docs["doc"] = {"chunks": ["chunk %d" % i for i in range(chunks)],
                                       "emb": [unit(rng, dim) for _ in range(chunks)], "hash": "h"}
                    t = median_us(lambda: eng._route_context("doc", q, []), 200 if chunks < 1000 else 50)
                    print("%-44s %12.1f" % ("_route_context, %d chunks x %d" % (chunks, dim), t))
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
