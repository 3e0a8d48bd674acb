"""Semantic search: per-scan medians of the interpreter loop, the plain C++
scan and the indexed scan on 1, 2, 4 and all threads, side by side with the
pointer-read floor, the index's build cost and memory overhead; then
questions per second with several client threads asking through one engine.

    .venv/bin/python bench/bench_semantic.py [--sizes 1000x384,10000x768] [--reps 7]
        [--concurrent 10000x768] [--clients 1,2,4,8] [--seconds 2] [--crossover] [--proofs 10000x768]

Each scan is one gateway_recall over semantic memory (exact tier off, the
embedding stubbed, threshold below every score so the winner is served):

  python      best of sum(x*y for x, y in zip(q, v)) over the entries, in the interpreter
  plain C++   the same store with `sem` a plain list (the index serves only _BoundedList)
  index xT    semantic memory as the engine keeps it (_BoundedList), the first pass on
              at most T threads (QV_SEM_THREADS=T); "all" is every core this process may
              use. Below the crossover the index keeps to fewer threads on its own.
  validate    the indexed scan on one thread with a 1-element query: proving the copy
              current plus the loop, nearly no filter work
  ptr x1/xall a compiled loop reading every live item pointer once, on one thread and
              on all (OpenMP): the least any sound proof that the copies are current
              must read
  f32 read    a compiled loop reading every vector once as float32 (one dot per
              entry) from one packed array
  build/entry first indexed scan minus a steady one, per entry
  overhead    resident memory the first indexed scan adds, over the bytes semantic
              memory holds (dicts, lists, floats)
Compiled columns read "-" without a C compiler (or OpenMP). All measures are
taken in every round, interleaved, so their ratios hold on a machine whose
memory bandwidth drifts; each is timed after three untimed calls of its own
(the scans before it evict the caches), and the cyclic collector is off while
they run, as under timeit.

--crossover times small stores with the first pass forced onto 1..all threads
(the index's private hook), to place the work below which one more thread
does not pay.

--proofs times the indexed scan with entries proved by dict watchers and by
version tags, on one thread and on all, where the interpreter has both
(CPython 3.12 and 3.13).

The concurrent measure: N client threads call gateway_recall on one engine
for --seconds each round, questions not in exact memory, the embedding a
local stub (so the interpreter lock is never released); questions per second
with the index on one thread and on all. Prints numbers only; asserts nothing.
"""
import argparse
import ctypes
import gc
import math
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from array import array

# Sleeping OpenMP workers: the default spin waits collapse on a loaded host.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import qorvane_reuse as qr  # noqa: E402

OPTIONS = qr._BoundedList._index_options

READERS_C = r"""
#include <Python.h>
#include <stddef.h>
#include <stdint.h>
float scan(const float* m, const float* q, size_t n, size_t d, float* out) {
    float best = -1.0f;
    for (size_t j = 0; j < n; ++j) {
        const float* v = m + j * d;
        float s = 0.0f;
        for (size_t i = 0; i < d; ++i) s += q[i] * v[i];
        out[j] = s;
        if (s > best) best = s;
    }
    return best;
}
/* Every item pointer of lists [b, e), read once: the list headers 32 lists
   ahead and the item arrays 16 ahead prefetched, as the index does. */
static uint64_t items_range(PyObject** lists, size_t b, size_t e) {
    uint64_t acc = 0;
    for (size_t j = b; j < e; ++j) {
        if (j + 32 < e) __builtin_prefetch(lists[j + 32]);
        if (j + 16 < e) {
            const char* a = (const char*)((PyListObject*)lists[j + 16])->ob_item;
            Py_ssize_t bytes = PyList_GET_SIZE(lists[j + 16]) * 8;
            for (Py_ssize_t k = 0; k < bytes; k += 64) __builtin_prefetch(a + k);
        }
        PyObject** it = ((PyListObject*)lists[j])->ob_item;
        Py_ssize_t m = PyList_GET_SIZE(lists[j]);
        for (Py_ssize_t i = 0; i < m; ++i) acc ^= (uint64_t)(uintptr_t)it[i];
    }
    return acc;
}
uint64_t items(PyObject** lists, size_t n) { return items_range(lists, 0, n); }
#ifdef _OPENMP
uint64_t items_mt(PyObject** lists, size_t n, int threads) {
    uint64_t acc = 0;
    long chunks = threads * 8;
    #pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(^:acc)
    for (long c = 0; c < chunks; ++c)
        acc ^= items_range(lists, n * c / chunks, n * (c + 1) / chunks);
    return acc;
}
#endif
"""


def compiled_readers():
    """The compiled readers (float32 scan, item-pointer reads), or None without a compiler."""
    d = tempfile.mkdtemp(prefix="qv-bench-")
    src, lib = os.path.join(d, "readers.c"), os.path.join(d, "readers.so")
    with open(src, "w") as f:
        f.write(READERS_C)
    base = ["cc", "-O3", "-march=native", "-ffast-math", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
            src, "-o", lib]
    for flags in (["-fopenmp"], []):
        try:
            subprocess.run(base + flags, check=True, capture_output=True)
            break
        except (OSError, subprocess.CalledProcessError):
            continue
    else:
        return None
    so = ctypes.CDLL(lib)
    so.scan.restype = ctypes.c_float
    so.scan.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    so.items.restype = ctypes.c_uint64
    so.items.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    if hasattr(so, "items_mt"):
        so.items_mt.restype = ctypes.c_uint64
        so.items_mt.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return so


class StubEngine(qr.ReuseEngine):
    """The engine with a fixed query vector instead of the model server."""
    query = None

    def _embed(self, text):
        return self.query


def unit_vectors(n, d, rnd):
    base = [rnd.gauss(0.0, 1.0) for _ in range(d + n)]
    out = []
    for j in range(n):
        k = rnd.randrange(d)
        v = [x * (1.0 + 0.5 * rnd.random()) if i == k else x for i, x in enumerate(base[j:j + d])]
        s = 1.0 / math.sqrt(sum(x * x for x in v))
        out.append([x * s for x in v])
    return out


def timed(fn):
    t = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def python_scan(sem, q):
    best, hit = -1.0, None
    for e in sem:
        s = sum(x * y for x, y in zip(q, e["q_emb"]))
        if s > best:
            best, hit = s, e
    return hit


def held_bytes(sem):
    total = 0
    for e in sem:
        v = e["q_emb"]
        total += sys.getsizeof(e) + sys.getsizeof(v) + len(v) * sys.getsizeof(0.5)
    return total


def make_store(n, d, rnd):
    vecs = unit_vectors(n, d, rnd)
    store = qr.MemStore(n)
    for i, v in enumerate(vecs):
        store.sem.append({"q_emb": v, "question": f"q{i}", "answer": f"a{i}", "doc_id": None, "event": None})
    return vecs, store


def thread_counts():
    cores = OPTIONS()["cores"]
    return [t for t in (1, 2, 4) if t < cores] + [cores]


def fmt(x, width=8, digits=3):
    return f"{x:{width}.{digits}f}" if x is not None else f"{'-':>{width}}"


def run(n, d, reps, reader, rnd, counts):
    vecs, store = make_store(n, d, rnd)
    cfg = qr.ReuseConfig(use_exact=False, semantic_threshold=-2.0)
    eng = StubEngine(cfg, store)
    plain_store = qr.MemStore(n)
    plain_store.sem = list(store.sem)
    plain = StubEngine(cfg, plain_store)
    queries = unit_vectors(4, d, rnd)
    eng.query = plain.query = queries[0]

    # The first indexed scan builds the index.
    OPTIONS(threads=1)
    rss0 = rss_bytes()
    t = time.perf_counter_ns()
    first = eng.gateway_recall("x")
    first_ms = (time.perf_counter_ns() - t) / 1e6
    index_bytes = rss_bytes() - rss0

    qi = iter(range(10**9))

    def indexed():
        eng.query = queries[next(qi) % 4]
        return eng.gateway_recall("x")

    lists = ma = qa = oa = None
    if reader is not None:
        m = array("f", (x for v in vecs for x in v))
        q = array("f", queries[0])
        out = array("f", bytes(4 * n))
        ma, qa, oa = (x.buffer_info()[0] for x in (m, q, out))
        lists = (ctypes.c_void_p * n)(*(id(v) for v in vecs))
    cores = counts[-1]
    py_rounds = max(1, min(reps, 3 if n * d > 5_000_000 else reps))
    keys = [f"index{t}" for t in counts] + ["validate", "f32", "items", "items_mt", "plain", "python"]
    times = {k: [] for k in keys}
    gc.collect()
    gc.disable()   # as timeit does: no cyclic collection inside a timed call

    def measure(key, fn):
        for _ in range(3):   # untimed: each measure is timed in the state it leaves itself
            fn()
        for _ in range(3):
            times[key].append(timed(fn))

    # Every measure is taken in each round, so that all of them see the same
    # machine (memory bandwidth on shared hosts drifts by 2-3x over minutes).
    for r in range(reps):
        for t in counts:
            OPTIONS(threads=t)
            measure(f"index{t}", indexed)
        OPTIONS(threads=1)
        eng.query = queries[0][:1]
        measure("validate", lambda: eng.gateway_recall("x"))
        eng.query = queries[0]
        if reader is not None:
            measure("f32", lambda: reader.scan(ma, qa, n, d, oa))
            measure("items", lambda: reader.items(lists, n))
            if hasattr(reader, "items_mt"):
                measure("items_mt", lambda: reader.items_mt(lists, n, cores))
        plain.gateway_recall("x")
        times["plain"].append(timed(lambda: plain.gateway_recall("x")))
        if r < py_rounds:
            times["python"].append(timed(lambda: python_scan(store.sem, queries[0])))
    gc.enable()
    OPTIONS(threads=0)
    assert plain.gateway_recall("x") == first
    med = {k: (statistics.median(v) / 1e6 if v else None) for k, v in times.items()}
    build_us = max(0.0, first_ms - med["index1"]) * 1e3 / n
    overhead = index_bytes / held_bytes(store.sem)
    cols = " ".join(fmt(med[f"index{t}"]) for t in counts)
    ratio1 = f"{med['index1'] / med['items']:6.2f}x" if med["items"] else f"{'-':>7}"
    ratio_all = (f"{med[f'index{cores}'] / med['items_mt']:6.2f}x" if med["items_mt"] else f"{'-':>7}")
    print(f"{n:>7} x {d:<4} {med['python']:9.1f} {med['plain']:9.2f} {cols} {fmt(med['validate'])} "
          f"{fmt(med['items'])} {fmt(med['items_mt'])} {fmt(med['f32'])} {ratio1} {ratio_all} "
          f"{build_us:9.2f} {100 * overhead:7.1f}%", flush=True)


def crossover(reps, rnd, counts):
    """Small stores with the pass forced onto T threads: where does a thread pay?"""
    print("\ncrossover: per-scan medians in ms with the first pass forced onto T threads")
    print(f"{'entries x dim':>14} {'values':>9} " + " ".join(f"{'x' + str(t):>8}" for t in counts))
    for n, d in [(100, 384), (250, 384), (500, 384), (1000, 384), (1000, 768), (2000, 768), (4000, 768)]:
        _, store = make_store(n, d, rnd)
        eng = StubEngine(qr.ReuseConfig(use_exact=False, semantic_threshold=-2.0), store)
        queries = unit_vectors(4, d, rnd)
        eng.query = queries[0]
        eng.gateway_recall("x")
        times = {t: [] for t in counts}
        gc.collect()
        gc.disable()
        for r in range(reps):
            for t in counts:
                OPTIONS(threads=t, min_values=0 if t > 1 else -1)
                for k in range(3):
                    eng.query = queries[k % 4]
                    eng.gateway_recall("x")
                for k in range(5):
                    eng.query = queries[k % 4]
                    times[t].append(timed(lambda: eng.gateway_recall("x")))
        gc.enable()
        OPTIONS(threads=0, min_values=-1)
        print(f"{n:>7} x {d:<4} {n * d:>9} " + " ".join(fmt(statistics.median(times[t]) / 1e6) for t in counts),
              flush=True)


def proofs(specs, reps, rnd, counts):
    """Watchers against version tags, where the interpreter has both."""
    OPTIONS(proof="version")
    have_both = OPTIONS()["proof"] == "version" and OPTIONS(proof="auto")["proof"] == "watch"
    OPTIONS(proof="auto")
    if not have_both:
        print(f"\nproofs: only {OPTIONS()['proof']} on this interpreter")
        return
    modes = [(p, t) for p in ("watch", "version") for t in (1, counts[-1])]
    print("\nproofs: per-scan medians in ms, entries proved by watchers or by version tags")
    print(f"{'entries x dim':>14} " + " ".join(f"{p + ' x' + str(t):>12}" for p, t in modes))
    for spec in specs:
        n, d = (int(x) for x in spec.lower().split("x"))
        _, store = make_store(n, d, rnd)
        eng = StubEngine(qr.ReuseConfig(use_exact=False, semantic_threshold=-2.0), store)
        queries = unit_vectors(4, d, rnd)
        times = {m: [] for m in modes}
        gc.collect()
        gc.disable()
        for r in range(reps):
            for p, t in modes:
                OPTIONS(proof="auto" if p == "watch" else p, threads=t)
                for k in range(3):   # the first after a change of proof reads every entry afresh
                    eng.query = queries[k % 4]
                    eng.gateway_recall("x")
                for k in range(3):
                    eng.query = queries[k % 4]
                    times[(p, t)].append(timed(lambda: eng.gateway_recall("x")))
        gc.enable()
        OPTIONS(proof="auto", threads=0)
        print(f"{n:>7} x {d:<4} " + " ".join(f"{statistics.median(times[m]) / 1e6:12.3f}" for m in modes),
              flush=True)


def concurrent(spec, clients, seconds, rnd, counts):
    n, d = (int(x) for x in spec.lower().split("x"))
    _, store = make_store(n, d, rnd)
    queries = unit_vectors(16, d, rnd)

    class Local(qr.ReuseEngine):
        def _embed(self, text):
            return queries[hash(text) % 16]

    eng = Local(qr.ReuseConfig(use_exact=False, semantic_threshold=-2.0), store)
    eng.gateway_recall("warm")
    scan_threads = [1, counts[-1]]
    print(f"\nconcurrent: {n} x {d}, non-exact questions per second through one engine "
          f"(median of 3 rounds of {seconds:g} s)")
    print(f"{'clients':>8} " + " ".join(f"{'index x' + str(t):>11}" for t in scan_threads))
    for c in clients:
        rates = {t: [] for t in scan_threads}
        for _ in range(3):
            for t in scan_threads:
                OPTIONS(threads=t)
                done = [0] * c
                stop = time.monotonic() + seconds
                start = threading.Barrier(c + 1)

                def client(k):
                    start.wait()
                    i = 0
                    while time.monotonic() < stop:
                        eng.gateway_recall(f"question {k} {i}")
                        i += 1
                    done[k] = i

                threads = [threading.Thread(target=client, args=(k,)) for k in range(c)]
                for th in threads:
                    th.start()
                t0 = time.monotonic()
                stop = t0 + seconds
                start.wait()
                for th in threads:
                    th.join()
                rates[t].append(sum(done) / (time.monotonic() - t0))
        OPTIONS(threads=0)
        print(f"{c:>8} " + " ".join(f"{statistics.median(rates[t]):11.0f}" for t in scan_threads), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000x384,1000x768,10000x384,10000x768,100000x384,100000x768")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--concurrent", default="10000x768", help="store size for the concurrent measure ('' skips it)")
    ap.add_argument("--clients", default="1,2,4,8")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--crossover", action="store_true")
    ap.add_argument("--proofs", default="", help="sizes for the watchers/version tags comparison")
    args = ap.parse_args()
    reader = compiled_readers()
    counts = thread_counts()
    rnd = random.Random(7)
    o = OPTIONS()
    print(f"CPython {sys.version.split()[0]}, {o['cores']} usable cores, entries proved by {o['proof']}; "
          f"per-scan medians in ms")
    sizes = [s for s in args.sizes.split(",") if s]
    idx = " ".join(f"{'idx x' + str(t):>8}" for t in counts[:-1]) + f" {'idx all':>8}"
    if sizes:
        print(f"{'entries x dim':>14} {'python':>9} {'plain C++':>9} {idx} {'validate':>8} {'ptr x1':>8} "
              f"{'ptr all':>8} {'f32 read':>8} {'x1/ptr':>7} {'all/ptr':>7} {'build us/e':>9} {'overhead':>8}")
    for spec in sizes:
        n, d = (int(x) for x in spec.lower().split("x"))
        run(n, d, args.reps, reader, rnd, counts)
    if args.crossover:
        crossover(args.reps, rnd, counts)
    if args.proofs:
        proofs(args.proofs.split(","), args.reps, rnd, counts)
    if args.concurrent:
        concurrent(args.concurrent, [int(c) for c in args.clients.split(",")], args.seconds, rnd, counts)


if __name__ == "__main__":
    main()
