"""Reuse decisions of the embedded server's spaces, side by side: the plain
all-MiniLM-L6-v2 vectors (``minilm-plain``) and the reuse-aware space
(``minilm``, the default), both served by the real embedded server.

    .venv/bin/python bench/bench_reuse.py [--parts held-out,fresh] [--python PY]

Prints, for each space:
  pairs      on the labelled pairs of bench/data (held-out and fresh parts; the
             tuning part only with --parts tuning): for thresholds 0.80-0.95 the
             share of should-reuse pairs whose cosine reaches the threshold, the
             share of traps that do, per kind, and precision
  routing    top-1 chunk accuracy on bench/data/routing.txt over the sample
             documents and bench/data/docs, and what the engine's routing rule
             (floor 0.35, margin 0.04, top 2) makes of the same scores: the
             share of questions whose context holds the right chunk, and of
             escalations to the whole document
  time       median time of one /embedding request for a text the server has
             not seen (so not from its cache)
  engine     the real engine over the real server on bench/data/stream.txt:
             calls avoided, semantic reuses, wrong reuses (the reused question
             asked something else), reviews, escalations, context tokens/call

PY is the interpreter for the server (default: $QORVANE_MODEL_PYTHON, the
model environment made by tools/demo-server-setup.sh, or this one).  Prints
numbers only; asserts nothing.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.request
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import reuse_data  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "python" / "qorvane" / "model_server.py"
PREFIX = "search_query: "
THRESHOLDS = [0.80, 0.82, 0.84, 0.86, 0.88, 0.90, 0.91, 0.92, 0.93, 0.94, 0.95]
KINDS = ["negation", "opposite", "number", "entity", "direction", "scope"]


def server_python(explicit):
    if explicit:
        return explicit
    if os.environ.get("QORVANE_MODEL_PYTHON"):
        return os.environ["QORVANE_MODEL_PYTHON"]
    root = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    venv = Path(root) / "qorvane" / "model-venv" / "bin" / "python"
    return str(venv) if venv.exists() else sys.executable


class Server:
    def __init__(self, python, model):
        self.proc = subprocess.Popen([python, str(SERVER), "--port", "0", "--model", model],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on (\S+) model (.+?) \(", line)
        if not m:
            self.proc.kill()
            raise SystemExit("server %s did not start: %s %s" % (model, line, self.proc.stderr.read()))
        self.url, self.name = m.group(1), m.group(2)
        self.times = []
        self.seen = {}

    def embed(self, text):
        hit = self.seen.get(text)
        if hit is not None:
            return hit
        body = json.dumps({"content": PREFIX + text}).encode()
        req = urllib.request.Request(self.url + "/embedding", body, {"Content-Type": "application/json"})
        t0 = time.perf_counter()
        with urllib.request.urlopen(req, timeout=120) as r:
            v = json.loads(r.read())["embedding"]
        self.times.append(time.perf_counter() - t0)
        self.seen[text] = v
        return v

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def pair_table(servers, pairs, label):
    print("\n== pairs: %s part, %d pairs (%d should reuse, %d traps)" % (
        label, len(pairs), sum(p.reuse for p in pairs), sum(not p.reuse for p in pairs)))
    kinds = [k for k in KINDS if any(not p.reuse and p.kind == k for p in pairs)]
    scores = {s.model: [(p, dot(s.embed(p.a), s.embed(p.b))) for p in pairs] for s in servers}
    head = "%-13s %5s  %6s %6s %6s  " % ("space", "thr", "reuse", "traps", "prec") + " ".join(
        "%9s" % k[:9] for k in kinds)
    print(head)
    for s in servers:
        for t in THRESHOLDS:
            rows = scores[s.model]
            r = [c >= t for p, c in rows if p.reuse]
            tr = [c >= t for p, c in rows if not p.reuse]
            served = sum(r) + sum(tr)
            per = []
            for k in kinds:
                v = [c >= t for p, c in rows if not p.reuse and p.kind == k]
                per.append("%8.1f%%" % (100.0 * sum(v) / len(v)))
            print("%-13s %5.2f  %5.1f%% %5.1f%% %5.1f%%  %s%s" % (
                s.model, t, 100.0 * sum(r) / len(r), 100.0 * sum(tr) / len(tr),
                100.0 * sum(r) / served if served else 100.0, " ".join(per),
                "   <- engine default" if abs(t - 0.92) < 1e-9 else ""))
        print()
    for s in servers:
        rows = scores[s.model]
        by = defaultdict(list)
        for p, c in rows:
            if p.reuse:
                by[p.kind].append(c >= 0.92)
        print("%-13s should-reuse served at 0.92 by kind: %s" % (s.model, ", ".join(
            "%s %.0f%% (%d)" % (k, 100.0 * sum(v) / len(v), len(v)) for k, v in sorted(by.items()))))


def routing_table(servers):
    cases = reuse_data.routing_cases()
    docs = reuse_data.documents()
    print("\n== routing: %d questions over %d documents" % (len(cases), len(docs)))
    print("%-13s %8s %14s %11s %10s %9s" % ("space", "top-1", "right in ctx", "escalated", "top-1 rt", "ctx words"))
    for s in servers:
        top1 = inctx = esc = routed1 = 0
        words = 0
        for c in cases:
            chunks = reuse_data.chunks(docs[c.doc])
            right = next(i for i, ch in enumerate(chunks) if c.chunk_key in ch)
            q = s.embed(c.question)
            sims = [dot(q, s.embed(ch)) for ch in chunks]
            order = sorted(range(len(chunks)), key=lambda i: (-sims[i], i))
            top1 += order[0] == right
            s1 = sims[order[0]]
            s2 = sims[order[1]] if len(chunks) > 1 else -1.0
            if s1 < 0.35:
                used, esc = list(range(len(chunks))), esc + 1
            elif s1 - s2 >= 0.04 or len(chunks) == 1:
                used, routed1 = [order[0]], routed1 + 1
            else:
                used = order[:2]
            inctx += right in used
            words += sum(len(chunks[i].split()) for i in used)
        n = len(cases)
        print("%-13s %7.1f%% %13.1f%% %10.1f%% %9.1f%% %9.1f" % (
            s.model, 100.0 * top1 / n, 100.0 * inctx / n, 100.0 * esc / n, 100.0 * routed1 / n, words / n))


def engine_run(server, threshold, band):
    import qorvane_reuse as qr

    cfg = qr.ReuseConfig(completion_url=server.url + "/completion",
                         embedding_url=server.url + "/embedding",
                         semantic_threshold=threshold, review_band=band)
    eng = qr.ReuseEngine(cfg)
    for name, text in reuse_data.documents().items():
        eng.ingest(name, text)
    intent_of = {}
    wrong = []
    for st in reuse_data.stream():
        intent_of.setdefault((st.doc, st.question), st.intent)
        ev = eng.ask(st.question, st.doc)
        if ev["source"] == "meaning_memory_semantic" or (
                ev["source"] == "correction_memory" and ev["provenance"].get("memory") == "semantic"):
            q = server.embed(st.question)
            n = sum(x * x for x in q) ** 0.5
            best, best_c = None, -2.0
            for e in eng.sem_mem:
                if e["doc_id"] != st.doc:
                    continue
                c = dot([x / n for x in q], e["q_emb"])
                if c > best_c:
                    best, best_c = e, c
            if best is not None and intent_of.get((st.doc, best["question"])) != st.intent:
                wrong.append((st.question, best["question"], best_c))
    return eng.summary(), wrong


def engine_table(servers):
    steps = reuse_data.stream()
    print("\n== engine end to end: %d questions (%s), real engine over the real server" % (
        len(steps), ", ".join("%d %s" % (n, t) for t, n in sorted(
            {t: sum(1 for s in steps if s.tag == t) for t in {s.tag for s in steps}}.items()))))
    print("%-13s %5s %5s %7s %9s %8s %7s %7s %8s %9s" % (
        "space", "thr", "band", "calls", "avoided", "semantic", "wrong", "reviews", "escal.", "tok/call"))
    details = []
    for s in servers:
        runs = [(0.92, 0.02)] + ([(0.88, 0.03)] if s.model == "minilm-plain" else [])
        for thr, band in runs:
            sm, wrong = engine_run(s, thr, band)
            print("%-13s %5.2f %5.2f %7d %8.1f%% %8d %7d %7d %8d %9.1f" % (
                s.model, thr, band, sm["model_calls"],
                100.0 * (sm["exact_reuse"] + sm["semantic_reuse"]) / sm["requests"],
                sm["semantic_reuse"], len(wrong), sm["reviews"], sm["escalations"],
                sm["avg_context_tokens_per_call"]))
            details.extend((s.model, thr) + w for w in wrong)
    for model, thr, q, matched, c in details:
        print("  wrong reuse (%s at %.2f): %r served from %r (%.3f)" % (model, thr, q, matched, c))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--parts", default="held-out,fresh")
    ap.add_argument("--python", help="interpreter for the model server")
    ap.add_argument("--no-engine", action="store_true")
    args = ap.parse_args()
    py = server_python(args.python)
    servers = []
    try:
        for model in ("minilm-plain", "minilm"):
            s = Server(py, model)
            s.model = model
            servers.append(s)
            print("%-13s %s at %s" % (model, s.name, s.url))
        for part in args.parts.split(","):
            pair_table(servers, reuse_data.pairs(part), part)
        print("\n== time: one /embedding request, a text the server has not seen")
        base = None
        for s in servers:
            med = statistics.median(s.times) * 1000.0
            base = base or med
            print("%-13s median %.1f ms over %d texts (%.2fx the plain model)" % (
                s.model, med, len(s.times), med / base))
        routing_table(servers)
        if not args.no_engine:
            engine_table(servers)
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
