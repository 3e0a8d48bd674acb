"""The durable stores beside MemStore: ask latency, start-up, many processes.

    .venv/bin/python bench/bench_store.py [--quick] [--skip-open] [--skip-procs]

- ask, exact hit (no model-server request);
- ask, semantic hit over 1,000 and 10,000 remembered entries of 384
  dimensions (the newest entry is the question's own vector, so every call
  embeds the question, searches all of semantic memory and serves the hit);
- ask, miss (a new question each time: embedding, search over 1,000
  entries, completion, and the writes to exact and semantic memory);
- opening a store that has answered 10,000 and 100,000 questions (all of
  them in exact memory, the newest 10,000 in semantic memory: the default
  capacity), and one that keeps all 100,000 semantic entries, until its
  first ask can be served;
- eight processes asking 1,000 questions each against one store, then a
  count of what is there.

MemStore, SQLite (a file in a temporary folder, synchronous=NORMAL) and
Redis (a redis-server of our own on loopback, appendfsync everysec) side by
side.  The test model server runs as a child process and answers at once.
Prints medians; asserts nothing.
"""
import argparse
import multiprocessing as mp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import qorvane_reuse as qr  # noqa: E402
from redis_fixture import RedisServer, free_port  # noqa: E402

import durable_store  # noqa: E402

DIM = 384


def median_us(fn, repeat, warmup=3):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000.0


def start_model_server(dim):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "fake_model_server.py"), "--port", str(port),
         "--dim", str(dim)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proc.stdout.readline()  # "listening on ..."
    return proc, "http://127.0.0.1:%d" % port


def unit(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    n = sum(x * x for x in v) ** 0.5
    return [x / n for x in v]


class Stores:
    """Makes a fresh store of each kind on demand."""

    def __init__(self, tmp, redis_srv):
        self.tmp = tmp
        self.redis = redis_srv
        self.n = 0

    def url(self, kind):
        self.n += 1
        if kind == "sqlite":
            return "sqlite:///%s/s%d.db" % (self.tmp, self.n)
        return self.redis.url(namespace="b%d" % self.n)

    def make(self, kind, sem_max=200000):
        if kind == "mem":
            return qr.MemStore(sem_max)
        return durable_store.DurableStore(self.url(kind), sem_max=sem_max)


def fill(store, n, pool, rng, exact=True):
    """n semantic entries (and n exact entries)."""
    entries = [{"q_emb": [x + 0.0 for x in pool[i % len(pool)]], "question": "q%d" % i,
                "answer": "a%d" % i, "doc_id": None, "event": None} for i in range(n)]
    keys = [(qr._sha("") + "|" + qr._sha("q%d" % i), "a%d" % i) for i in range(n)] if exact else []
    if isinstance(store, qr.MemStore):
        for e in entries:
            store.sem.append(e)
        store.exact.update(keys)
        return
    store.sem_extend(entries)
    store.put_many("exact", keys)


def interleaved_us(calls, repeat, warmup=3):
    """{kind: median us} for {kind: fn}, timed in turns so that a change in the
    machine's load falls on every store alike."""
    for fn in calls.values():
        for _ in range(warmup):
            fn()
    times = {k: [] for k in calls}
    for _ in range(repeat):
        for k, fn in calls.items():
            t0 = time.perf_counter_ns()
            fn()
            times[k].append(time.perf_counter_ns() - t0)
    return {k: statistics.median(v) / 1000.0 for k, v in times.items()}


def bench_asks(stores, url, kinds, sizes, quick):
    rng = random.Random(7)
    pool = [unit(rng, DIM) for _ in range(1000)]
    question = "How long is the warranty on the frame?"
    rows = {}

    def engine(st, **kw):
        return qr.ReuseEngine(qr.ReuseConfig(completion_url=url + "/completion",
                                             embedding_url=url + "/embedding", **kw), st)

    def record(name, medians):
        for k, v in medians.items():
            rows[(name, k)] = v

    calls = {}
    for kind in kinds:
        eng = engine(stores.make(kind))
        eng.exact_mem[qr._sha("") + "|" + qr._sha(qr._norm(question))] = "Two years."
        calls[kind] = (lambda e: lambda: e.ask(question))(eng)
    record("ask, exact hit", interleaved_us(calls, 500 if quick else 3000))
    for n in sizes:
        calls = {}
        for kind in kinds:
            st = stores.make(kind)
            eng = engine(st, use_exact=False)
            fill(st, n - 1, pool, rng, exact=False)
            eng.sem_mem.append({"q_emb": list(eng._embed(question)), "question": question,
                                "answer": "Two years.", "doc_id": None, "event": None})
            assert len(eng.sem_mem) == n, (kind, len(eng.sem_mem), n)
            calls[kind] = (lambda e: lambda: e.ask(question))(eng)
        record("ask, semantic hit, %dk x %d" % (n // 1000, DIM), interleaved_us(calls, 50 if quick else 200))
    calls = {}
    for kind in kinds:
        st = stores.make(kind)
        eng = engine(st, semantic_threshold=1.01)  # never a semantic hit: every question goes to the model
        fill(st, sizes[0], pool, rng, exact=False)
        counter = iter(range(10 ** 9))
        calls[kind] = (lambda e, c: lambda: e.ask("Question number %d?" % next(c), context="ctx"))(eng, counter)
    record("ask, miss (model call), %dk in memory" % (sizes[0] // 1000), interleaved_us(calls, 100 if quick else 300))
    return rows


def bench_open(stores, kinds, sizes):
    """Opening a store that has answered n questions: all n in exact memory,
    the newest 10k in semantic memory (the default capacity); and, at the
    largest size, with a capacity of n so that all n semantic entries load."""
    rng = random.Random(11)
    pool = [unit(rng, DIM) for _ in range(1000)]
    rows = {}
    cases = [(n, 10000) for n in sizes] + [(sizes[-1], sizes[-1])]
    for kind in kinds:
        for n, cap in cases:
            url = stores.url(kind)
            st = durable_store.DurableStore(url, sem_max=cap)
            fill(st, n, pool, rng)
            st.close()
            del st
            t0 = time.perf_counter()
            st = durable_store.DurableStore(url, sem_max=cap)
            t = time.perf_counter() - t0
            assert len(st.sem) == min(n, cap) and len(st.exact) == n
            st.close()
            del st
            rows[("open: %dk exact + %dk semantic entries x %d (s)" % (n // 1000, min(n, cap) // 1000, DIM),
                  kind)] = t
    return rows


def _asker(url, model_url, who, n, shared, out):
    store = durable_store.DurableStore(url)
    eng = qr.ReuseEngine(qr.ReuseConfig(completion_url=model_url + "/completion",
                                        embedding_url=model_url + "/embedding",
                                        semantic_threshold=1.01), store)  # each question: exact hit or model
    asked = []
    for i in range(n):
        q = "Shared question %d?" % i if i < shared else "Question %d from asker %d?" % (i, who)
        eng.ask(q, context="The bench context.")
        asked.append(q)
    out.put((who, asked))


def bench_procs(stores, url, kinds, procs, per_proc):
    rows = {}
    ctx = mp.get_context("fork")
    for kind in kinds:
        store_url = stores.url(kind)
        durable_store.DurableStore(store_url).close()
        q = ctx.Queue()
        t0 = time.perf_counter()
        ps = [ctx.Process(target=_asker, args=(store_url, url, w, per_proc, 50, q)) for w in range(procs)]
        for p in ps:
            p.start()
        asked = dict(q.get() for _ in ps)
        for p in ps:
            p.join()
        t = time.perf_counter() - t0
        st = durable_store.DurableStore(store_url)
        ctx_hash = qr._sha("The bench context.")
        want = {ctx_hash + "|" + qr._sha(qr._norm(x)) for qs in asked.values() for x in qs}
        have = set(st.exact)
        lost = len(want - have)
        sem_questions = [e["question"] for e in st.sem]
        distinct = len(set(sem_questions))
        rows[("%d processes x %d questions: seconds" % (procs, per_proc), kind)] = t
        rows[("  exact entries lost", kind)] = lost
        rows[("  questions without a semantic entry", kind)] = len({x for qs in asked.values() for x in qs}
                                                                   - set(sem_questions))
        rows[("  duplicate semantic entries (identical concurrent misses)", kind)] = len(sem_questions) - distinct
        rows[("  integrity check", kind)] = st.integrity_check()
        st.close()
    return rows


def show(rows, kinds, title, unit="us"):
    names = []
    for name, _ in rows:
        if name not in names:
            names.append(name)
    print("\n%-62s %s" % (title, "".join("%14s" % k for k in kinds)))
    for name in names:
        cells = []
        for k in kinds:
            v = rows.get((name, k))
            if v is None:
                cells.append("%14s" % "-")
            elif isinstance(v, float):
                cells.append("%14.1f" % v if unit == "us" else "%14.3f" % v)
            else:
                cells.append("%14s" % v)
        print("%-62s %s" % (name, "".join(cells)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repeats, no 100k store, 2 x 200 questions")
    ap.add_argument("--skip-open", action="store_true")
    ap.add_argument("--skip-procs", action="store_true")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qv-bench-")
    redis_srv = RedisServer(os.path.join(tmp, "redis")).start()
    proc, url = start_model_server(DIM)
    try:
        stores = Stores(tmp, redis_srv)
        kinds = ["mem", "sqlite", "redis"]
        rows = bench_asks(stores, url, kinds, [1000, 10000], args.quick)
        show(rows, kinds, "median us per ask")
        if not args.skip_open:
            rows = bench_open(stores, ["sqlite", "redis"], [10000] if args.quick else [10000, 100000])
            show(rows, ["sqlite", "redis"], "start-up", unit="s")
        if not args.skip_procs:
            n_procs, per = (2, 200) if args.quick else (8, 1000)
            rows = bench_procs(stores, url, ["sqlite", "redis"], n_procs, per)
            show(rows, ["sqlite", "redis"], "many processes, one store", unit="s")
    finally:
        proc.terminate()
        proc.wait()
        redis_srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
