"""Semantic search: per-scan medians of the interpreter loop, the plain C++
scan and the indexed scan, side by side, with the index's build cost and
memory overhead.

    .venv/bin/python bench/bench_semantic.py [--sizes 1000x384,10000x768] [--reps 7]

Each scan is one gateway_recall over semantic memory (exact tier off, the
embedding stubbed, threshold below every score so the winner is served):

  python      best of sum(x*y for x, y in zip(q, v)) over the entries, in the interpreter
  plain C++   the same store with `sem` a plain list (the index serves only _BoundedList)
  index       semantic memory as the engine keeps it (_BoundedList)
  validate    the indexed scan with a 1-element query: proving the copy current
              (entry versions, every item pointer) plus the loop, nearly no filter work
  ptr read    a compiled loop reading every live item pointer once: the least any
              sound proof that the copies are current must read
  f32 read    a compiled loop reading every vector once as float32 (one dot per
              entry) from one packed array; "-" (both) without a C compiler
  build/entry first indexed scan minus a steady one, per entry
  overhead    resident memory the first indexed scan adds, over the bytes semantic
              memory holds (dicts, lists, floats)
All measures are taken in every round, interleaved, so their ratios hold
on a machine whose memory bandwidth drifts; each is timed after three untimed
calls of its own (the scans before it evict the caches), and the cyclic
collector is off while they run, as under timeit. Prints numbers only; asserts
nothing.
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
import time
from array import array

import qorvane_reuse as qr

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
/* Every item pointer of every list, read once: the list headers 32 lists
   ahead and the item arrays 16 ahead prefetched, as the index does. */
uint64_t items(PyObject** lists, size_t n) {
    uint64_t acc = 0;
    for (size_t j = 0; j < n; ++j) {
        if (j + 32 < n) __builtin_prefetch(lists[j + 32]);
        if (j + 16 < n) {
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
"""


def compiled_readers():
    """(float32 scan, item-pointer read) compiled here, or None without a compiler."""
    d = tempfile.mkdtemp(prefix="qv-bench-")
    src, lib = os.path.join(d, "readers.c"), os.path.join(d, "readers.so")
    with open(src, "w") as f:
        f.write(READERS_C)
    try:
        subprocess.run(["cc", "-O3", "-march=native", "-ffast-math", "-shared", "-fPIC",
                        "-I" + sysconfig.get_paths()["include"], src, "-o", lib], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    so = ctypes.CDLL(lib)
    so.scan.restype = ctypes.c_float
    so.scan.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    so.items.restype = ctypes.c_uint64
    so.items.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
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


def run(n, d, reps, reader, rnd):
    vecs = unit_vectors(n, d, rnd)
    store = qr.MemStore(n)
    for i, v in enumerate(vecs):
        store.sem.append({"q_emb": v, "question": f"q{i}", "answer": f"a{i}", "doc_id": None, "event": None})
    cfg = qr.ReuseConfig(use_exact=False, semantic_threshold=-2.0)
    eng = StubEngine(cfg, store)
    plain_store = qr.MemStore(n)
    plain_store.sem = list(store.sem)
    plain = StubEngine(cfg, plain_store)
    queries = unit_vectors(4, d, rnd)
    eng.query = plain.query = queries[0]

    # The first indexed scan builds the index.
    rss0 = rss_bytes()
    t = time.perf_counter_ns()
    first = eng.gateway_recall("x")
    first_ms = (time.perf_counter_ns() - t) / 1e6
    index_bytes = rss_bytes() - rss0

    qi = iter(range(10**9))

    def indexed():
        eng.query = queries[next(qi) % 4]
        return eng.gateway_recall("x")

    # Every measure is taken in each round, so that all of them see the same
    # machine (memory bandwidth on shared hosts drifts by 2-3x over minutes).
    m = q = out = None
    if reader is not None:
        m = array("f", (x for v in vecs for x in v))
        q = array("f", queries[0])
        out = array("f", bytes(4 * n))
        ma, qa, oa = (x.buffer_info()[0] for x in (m, q, out))
        lists = (ctypes.c_void_p * n)(*(id(v) for v in vecs))
    py_rounds = max(1, min(reps, 3 if n * d > 5_000_000 else reps))
    times = {k: [] for k in ("index", "validate", "f32", "items", "plain", "python")}
    # As timeit does: no cyclic collection inside a timed call.
    gc.collect()
    gc.disable()
    def measure(key, fn):
        for _ in range(3):   # untimed: each measure is timed in the state it leaves itself
            fn()
        for _ in range(3):
            times[key].append(timed(fn))

    for r in range(reps):
        measure("index", indexed)
        eng.query = queries[0][:1]
        measure("validate", lambda: eng.gateway_recall("x"))
        eng.query = queries[0]
        if reader is not None:
            measure("f32", lambda: reader.scan(ma, qa, n, d, oa))
            measure("items", lambda: reader.items(lists, n))
        plain.gateway_recall("x")
        times["plain"].append(timed(lambda: plain.gateway_recall("x")))
        if r < py_rounds:
            times["python"].append(timed(lambda: python_scan(store.sem, queries[0])))
    gc.enable()
    assert plain.gateway_recall("x") == first
    t_index, t_validate, t_plain, t_py = (statistics.median(times[k]) / 1e6
                                          for k in ("index", "validate", "plain", "python"))
    t_f32 = statistics.median(times["f32"]) / 1e6 if times["f32"] else None
    t_items = statistics.median(times["items"]) / 1e6 if times["items"] else None
    build_us = max(0.0, first_ms - t_index) * 1e3 / n
    del m
    overhead = index_bytes / held_bytes(store.sem)
    f32 = f"{t_f32:9.3f}" if t_f32 is not None else f"{'-':>9}"
    items = f"{t_items:9.3f}" if t_items is not None else f"{'-':>9}"
    ratio = f"{t_index / t_f32:6.2f}x" if t_f32 else f"{'-':>7}"
    floor = f"{t_index / t_items:6.2f}x" if t_items else f"{'-':>7}"
    print(f"{n:>7} x {d:<4} {t_py:10.2f} {t_plain:10.3f} {t_index:9.3f} {t_validate:9.3f} {items} {f32} "
          f"{t_py / t_index:9.0f}x {ratio} {floor} {build_us:10.2f} {100 * overhead:8.1f}%", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000x384,1000x768,10000x384,10000x768,100000x384,100000x768")
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    reader = compiled_readers()
    print("per-scan medians in ms (one core)")
    print(f"{'entries x dim':>14} {'python':>10} {'plain C++':>10} {'index':>9} {'validate':>9} {'ptr read':>9} {'f32 read':>9} "
          f"{'py/index':>10} {'idx/f32':>7} {'idx/ptr':>7} {'build us/e':>10} {'overhead':>9}")
    rnd = random.Random(7)
    for spec in args.sizes.split(","):
        n, d = (int(x) for x in spec.lower().split("x"))
        run(n, d, args.reps, reader, rnd)


if __name__ == "__main__":
    main()
