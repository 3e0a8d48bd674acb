"""What a remembered answer was given to read, and whether a new version of
its document would give it the same.

The engine picks a question's context deterministically from the question's
embedding and the document's chunk embeddings: the best chunk when it leads
clearly, the top few on a close call, the whole document when even the best
chunk matches poorly.  A semantic entry keeps the question's embedding, so
the context its answer was made from can be worked out again from the old
record, and the context the same question would get from the new record
too.  When the two are the same text, the model would be asked exactly the
same thing again: the answer is kept.  Otherwise (a changed chunk, a new
chunk that now ranks among the chosen, an answer over the whole document)
it is dropped.

An exact entry keeps no embedding: it is kept only together with a semantic
entry of the same document and the same normalised question, and moves to
the new document hash.
"""

from dataclasses import dataclass, field

DEFAULT_ROUTING = {"sim_floor": 0.35, "margin_hi": 0.04, "route_top_k": 2}


def routing_settings(source=None):
    """sim_floor, margin_hi and route_top_k from a ReuseConfig, a mapping or
    None (the engine's defaults, read from ReuseConfig when it is importable)."""
    out = dict(DEFAULT_ROUTING)
    if source is None:
        try:
            import qorvane_reuse

            source = qorvane_reuse.ReuseConfig()
        except ImportError:
            return out
    for k in out:
        v = source.get(k) if isinstance(source, dict) else getattr(source, k, None)
        if v is not None:
            out[k] = v
    return out


def _cos():
    try:
        from qorvane_reuse import _cos as cos  # the engine's own summation, bit for bit
    except ImportError:  # pragma: no cover - the store is used with the engine
        def cos(a, b):
            return sum(x * y for x, y in zip(a, b))
    return cos


def context_of(rec, q_emb, routing, cos=None):
    """The context text the engine would give the model for ``q_emb`` over
    the document record ``rec`` ("" for no record), or None when the record
    cannot be routed."""
    if not rec:
        return ""
    cos = cos or _cos()
    try:
        chunks, emb = rec["chunks"], rec["emb"]
        n = len(chunks)
        sims = [cos(q_emb, emb[i]) for i in range(n)]
        # highest first; equal similarities keep document order (sorted is stable)
        order = sorted(range(n), key=sims.__getitem__, reverse=True)
        sim1 = sims[order[0]]
        sim2 = sims[order[1]] if n > 1 else -1.0
        if sim1 < routing["sim_floor"]:
            return "\n\n".join(chunks)
        if sim1 - sim2 >= routing["margin_hi"] or n == 1:
            return chunks[order[0]]
        k = min(routing["route_top_k"], n)
        return "\n\n".join(chunks[i] for i in order[:k])
    except (KeyError, IndexError, TypeError, ValueError):
        return None


@dataclass
class Verdict:
    drop_sem: list = field(default_factory=list)    # seqs of semantic entries to drop
    keep_qsha: list = field(default_factory=list)   # question digests whose exact entries move
    dropped: int = 0                                # remembered answers (by question) dropped
    kept: int = 0                                   # ... and kept


def judge(old_rec, new_rec, entries, exact_qshas, routing):
    """``entries``: [(seq, entry)] semantic entries of the document;
    ``exact_qshas``: digests of the exact entries under the old hash.
    Answers are counted per normalised question."""
    from qorvane_reuse import _norm, _sha

    cos = _cos()
    v = Verdict()
    keep_of = {}
    for seq, e in entries:
        try:
            q_emb, question = e["q_emb"], e["question"]
            qsha = _sha(_norm(question))
        except (KeyError, TypeError, AttributeError):
            v.drop_sem.append(seq)
            continue
        before = context_of(old_rec, q_emb, routing, cos)
        keep = before is not None and before == context_of(new_rec, q_emb, routing, cos)
        if not keep:
            v.drop_sem.append(seq)
        keep_of[qsha] = keep_of.get(qsha, True) and keep
    for qsha in exact_qshas:
        keep_of.setdefault(qsha, False)
    v.keep_qsha = [q for q in exact_qshas if keep_of[q]]
    v.kept = sum(keep_of.values())
    v.dropped = len(keep_of) - v.kept
    return v
