"""How many remembered answers survive a one-paragraph edit of a 20-paragraph document.

    .venv/bin/python bench/bench_doc_edit.py [--fake]

The document is the first 20 paragraphs of the bundled handbooks run
together (titles dropped).  For every paragraph two questions
are asked (its first and its last sentence, as questions), all answered by
the model and remembered in a SQLite store; then one paragraph has one fact
changed and the document is ingested again.  Printed for each edited
paragraph: the answers kept and dropped under the evidence rule, how the
dropped ones had been routed, and how many of the kept ones the model,
asked again, answers the same (the extractive stand-in is deterministic, so
this is a check of the rule, not of a model).

Embeddings come from the embedded all-MiniLM-L6-v2 server when its
environment is set up (tools/demo-server-setup.sh), else (or with --fake)
from the test model server's hashed words.  Prints; asserts nothing.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import qorvane_reuse as qr  # noqa: E402

import durable_store  # noqa: E402

DOCS = os.path.join(ROOT, "python", "qorvane", "data", "docs")


def paragraphs():
    out = []
    for name in ("library.md", "garden.md", "bicycle.md"):
        text = open(os.path.join(DOCS, name), encoding="utf-8").read()
        out += [p.strip() for p in text.split("\n\n") if p.strip() and not p.startswith("#")]
    return out[:20]


def sentences(p):
    return [s.strip() for s in re.split(r"(?<=\.)\s+", p) if s.strip()]


def as_question(sentence):
    return "Is it true that " + sentence[0].lower() + sentence[1:].rstrip(".") + "?"


def edit(p):
    """One fact changed: the first number in the paragraph, else its last word."""
    m = re.search(r"\d+", p)
    if m:
        return p[:m.start()] + str(int(m.group()) + 1) + p[m.end():]
    return p.rsplit(" ", 1)[0] + " indeed."


def model_url(use_fake):
    if not use_fake:
        try:
            from qorvane.model_process import ServerProcess

            srv = ServerProcess("minilm")
            return srv.url, srv.stop, "all-MiniLM-L6-v2 (embedded server)"
        except Exception as e:  # no model environment: fall back
            print("embedded server unavailable (%s); using the test model server" % e)
    from redis_fixture import free_port

    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fake_model_server.py"),
                             "--port", str(port), "--dim", "384"], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return "http://127.0.0.1:%d" % port, proc.terminate, "hashed words (test model server)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake", action="store_true", help="use the test model server's embeddings")
    args = ap.parse_args()
    url, stop, what = model_url(args.fake)
    paras = paragraphs()
    doc = "\n\n".join(paras)
    tmp = tempfile.mkdtemp(prefix="qv-edit-")
    try:
        print("embeddings: %s; %d paragraphs, %d questions" % (what, len(paras), 2 * len(paras)))
        print("%-6s %6s %8s   %-40s %s" % ("edited", "kept", "dropped", "routes of the dropped", "kept and re-asked: same answer"))
        totals = [0, 0]
        for k in range(len(paras)):
            store = durable_store.DurableStore("sqlite:///%s/m%d.db" % (tmp, k))
            cfg = qr.ReuseConfig(completion_url=url + "/completion", embedding_url=url + "/embedding",
                                 semantic_threshold=1.01)  # every question answered by the model once
            eng = qr.ReuseEngine(cfg, store)
            eng.ingest("doc", doc)
            routes, answers = {}, {}
            for p in paras:
                for s in (sentences(p)[0], sentences(p)[-1]):
                    q = as_question(s)
                    rec = eng.ask(q, doc_id="doc")
                    notes = [t["note"] for t in rec["trace"] if t["cell"] == "ModelCell"]
                    routes[q] = notes[0].split(" over ")[1].split(" context")[0] if notes else "?"
                    answers[q] = rec["claim"]
            edited = paras[:k] + [edit(paras[k])] + paras[k + 1:]
            eng.ingest("doc", "\n\n".join(edited))
            (_, dropped, kept), = store.take_doc_changes()
            totals[0] += kept
            totals[1] += dropped
            new_hash = eng.docs["doc"]["hash"]
            survivors = [q for q in answers if new_hash + "|" + qr._sha(qr._norm(q)) in eng.exact_mem]
            # ask the kept ones afresh (a copy without memory) and compare
            fresh = qr.ReuseEngine(cfg, qr.MemStore())
            fresh.ingest("doc", "\n\n".join(edited))
            same = sum(fresh.ask(q, doc_id="doc")["claim"] == answers[q] for q in survivors)
            gone = {}
            for q in answers:
                if q not in survivors:
                    gone[routes[q]] = gone.get(routes[q], 0) + 1
            print("%-6d %6d %8d   %-40s %d/%d" % (k + 1, kept, dropped,
                                                 ", ".join("%s %d" % kv for kv in sorted(gone.items())),
                                                 same, len(survivors)))
            store.close()
        n = len(paras)
        print("mean over the %d edits: %.1f of %d answers kept (%.0f %%)"
              % (n, totals[0] / n, 2 * n, 100.0 * totals[0] / (totals[0] + totals[1])))
    finally:
        stop()


if __name__ == "__main__":
    main()
