"""A process that asks questions against a shared store, for the reliability tests.

    python store_worker.py STORE_URL MODEL_URL NAME COUNT [SHARED]

Asks COUNT questions over one provided context (COUNT 0: until killed); the
first SHARED of them are the same in every worker.  Semantic reuse is off
(the threshold is out of reach), so every question is either an exact hit or
a model answer written to both memories.  After each ask returns
it prints the question on its own line, so whoever reads the output knows
which asks had returned.  Any error ends it with status 1 and the error on
standard error.
"""

import itertools
import sys

import qorvane_reuse

import durable_store

CONTEXT = "The worker context."


def question(name, i, shared):
    return "Shared question %d?" % i if i < shared else "Question %d from %s?" % (i, name)


def main():
    store_url, model_url, name, count = sys.argv[1:5]
    shared = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    store = durable_store.DurableStore(store_url)
    eng = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(
        completion_url=model_url + "/completion", embedding_url=model_url + "/embedding",
        semantic_threshold=1.01), store)
    for i in (itertools.count() if int(count) == 0 else range(int(count))):
        q = question(name, i, shared)
        eng.ask(q, context=CONTEXT)
        sys.stdout.write(q + "\n")
        sys.stdout.flush()
    store.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:
        sys.stderr.write("%s: %s\n" % (type(e).__name__, e))
        sys.exit(1)
