"""Reuse decisions of the embedded server's spaces, side by side: the plain
all-MiniLM-L6-v2 vectors (``minilm-plain``) and the reuse-aware space
(``minilm``, the default), both served by the real embedded server.

    .venv/bin/python bench/bench_reuse.py [--parts tuning,held-out,fresh,fresh-2,fresh-3]
                                          [--streams 1,2,3] [--python PY] [--no-engine]

Prints, for each space:
  pairs      on the labelled pairs of bench/data, part by part (fresh-3 is the
             clean part; see reuse_data.py): for thresholds 0.80-0.95 the share
             of should-reuse pairs whose cosine reaches the threshold, the share
             of traps that do, per kind, and precision
  routing    top-1 chunk accuracy on bench/data/routing.txt over the sample
             documents and bench/data/docs, and what the engine's routing rule
             (floor, margin, top 2) makes of the same scores: the share of
             questions whose context holds the right chunk, of escalations to
             the whole document, and of decisions (label and chunks) equal to
             the plain model's.  Each space with the engine's defaults (floor
             0.35, margin 0.04) and with the floor and margin its server
             publishes in GET /health (the routing map)
  time       median time of one /embedding request for a text the server has
             not seen (so not from its cache)
  engine     the real engine over the real server on each question stream:
             calls avoided, semantic reuses, wrong reuses (the reused question
             asked something else), reviews, escalations, context tokens/call;
             the reuse-aware space with the routing defaults and with its map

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
THRESHOLDS = [0.80, 0.85, 0.88, 0.90, 0.92, 0.95]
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
        with urllib.request.urlopen(self.url + "/health", timeout=30) as r:
            self.health = json.loads(r.read())
        self.routing = self.health.get("routing") or {"sim_floor": 0.35, "margin_hi": 0.04}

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


def route(sims, floor, margin, k=2):
    """The engine's routing rule: (label, chosen chunk indexes)."""
    order = sorted(range(len(sims)), key=lambda i: (-sims[i], i))
    s1 = sims[order[0]]
    s2 = sims[order[1]] if len(sims) > 1 else -1.0
    if s1 < floor:
        return "escalate", tuple(range(len(sims)))
    if len(sims) == 1 or s1 - s2 >= margin:
        return "top1", (order[0],)
    return "close", tuple(order[:k])


def routing_table(servers):
    cases = reuse_data.routing_cases()
    docs = reuse_data.documents()
    print("\n== routing: %d questions over %d documents" % (len(cases), len(docs)))
    print("%-13s %-22s %7s %13s %10s %9s %9s %11s" % (
        "space", "floor / margin", "top-1", "right in ctx", "escalated", "top-1 rt", "ctx words", "as plain"))
    plain_dec = None
    for s in servers:
        sims_all = []
        for c in cases:
            chunks = reuse_data.chunks(docs[c.doc])
            q = s.embed(c.question)
            sims_all.append((c, chunks, [dot(q, s.embed(ch)) for ch in chunks]))
        settings = [("defaults 0.35 / 0.04", 0.35, 0.04)]
        if s.model != "minilm-plain":
            settings.append(("map %.3f / %.4f" % (s.routing["sim_floor"], s.routing["margin_hi"]),
                             s.routing["sim_floor"], s.routing["margin_hi"]))
        for label, floor, margin in settings:
            top1 = inctx = esc = routed1 = same = words = 0
            decisions = []
            for c, chunks, sims in sims_all:
                right = next(i for i, ch in enumerate(chunks) if c.chunk_key in ch)
                top1 += max(range(len(sims)), key=lambda i: (sims[i], -i)) == right
                kind, used = route(sims, floor, margin)
                decisions.append((kind, used))
                esc += kind == "escalate"
                routed1 += kind == "top1"
                inctx += right in used
                words += sum(len(chunks[i].split()) for i in used)
            if plain_dec is None:
                plain_dec = decisions
            same = sum(a == b for a, b in zip(decisions, plain_dec))
            n = len(cases)
            print("%-13s %-22s %6.1f%% %12.1f%% %9.1f%% %8.1f%% %9.1f %10.1f%%" % (
                s.model, label, 100.0 * top1 / n, 100.0 * inctx / n, 100.0 * esc / n, 100.0 * routed1 / n,
                words / n, 100.0 * same / n))
    for s in servers:
        print("%-13s GET /health: %s" % (s.model, json.dumps(s.health)))


def engine_run(server, threshold, band, steps, floor=None, margin=None):
    import qorvane_reuse as qr

    kw = {}
    if floor is not None:
        kw = {"sim_floor": floor, "margin_hi": margin}
    cfg = qr.ReuseConfig(completion_url=server.url + "/completion",
                         embedding_url=server.url + "/embedding",
                         semantic_threshold=threshold, review_band=band, **kw)
    eng = qr.ReuseEngine(cfg)
    for name, text in reuse_data.documents().items():
        eng.ingest(name, text)
    intent_of = {}
    wrong = []
    for st in steps:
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


def engine_table(servers, streams):
    for name in streams:
        steps = reuse_data.stream(name)
        print("\n== engine end to end, stream %s: %d questions (%s), real engine over the real server" % (
            name, len(steps), ", ".join("%d %s" % (n, t) for t, n in sorted(
                {t: sum(1 for s in steps if s.tag == t) for t in {s.tag for s in steps}}.items()))))
        print("%-13s %5s %5s %-8s %6s %9s %8s %6s %8s %7s %9s" % (
            "space", "thr", "band", "routing", "calls", "avoided", "semantic", "wrong", "reviews", "escal.",
            "tok/call"))
        details = []
        for s in servers:
            if s.model == "minilm-plain":
                runs = [(0.92, 0.02, "defaults", None, None), (0.88, 0.03, "defaults", None, None)]
            else:
                runs = [(0.92, 0.02, "defaults", None, None),
                        (0.92, 0.02, "map", s.routing["sim_floor"], s.routing["margin_hi"])]
            for thr, band, rlabel, floor, margin in runs:
                sm, wrong = engine_run(s, thr, band, steps, floor, margin)
                print("%-13s %5.2f %5.2f %-8s %6d %8.1f%% %8d %6d %8d %7d %9.1f" % (
                    s.model, thr, band, rlabel, sm["model_calls"],
                    100.0 * (sm["exact_reuse"] + sm["semantic_reuse"]) / sm["requests"],
                    sm["semantic_reuse"], len(wrong), sm["reviews"], sm["escalations"],
                    sm["avg_context_tokens_per_call"]))
                if rlabel == "defaults" or s.model != "minilm-plain":
                    details.extend((s.model, thr, rlabel) + w for w in wrong)
        seen = set()
        for model, thr, rlabel, q, matched, c in details:
            if (model, thr, q) in seen:
                continue
            seen.add((model, thr, q))
            print("  wrong reuse (%s at %.2f): %r served from %r (%.3f)" % (model, thr, q, matched, c))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--parts", default="tuning,held-out,fresh,fresh-2,fresh-3")
    ap.add_argument("--streams", default="1,2,3")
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
        for part in [x for x in args.parts.split(",") if x]:
            pair_table(servers, reuse_data.pairs(part), part)
        routing_table(servers)
        print("\n== time: one /embedding request, a text the server has not seen")
        base = None
        for s in servers:
            med = statistics.median(s.times) * 1000.0
            base = base or med
            print("%-13s median %.1f ms over %d texts (%.2fx the plain model)" % (
                s.model, med, len(s.times), med / base))
        if not args.no_engine:
            engine_table(servers, [x for x in args.streams.split(",") if x])
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
