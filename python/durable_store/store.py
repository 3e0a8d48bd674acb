"""DurableStore: the engine's four memories kept in a backend, read at the
engine's own speed.

The engine reads ``store.docs``, ``store.exact``, ``store.sem`` and
``store.corrections`` through the attribute protocol at every use, so each
is a property that first brings the local view up to date (one cheap check
when nothing changed) and then hands out a local container:

- ``docs``, ``exact``, ``corrections`` are dict subclasses: reads are the
  built-in dict's (the engine's membership tests and ``get`` stay C calls);
  item assignment goes to the backend first and reaches the dict in the
  backend's order, together with whatever other processes wrote meanwhile.
- ``sem`` is a real ``qorvane_reuse._BoundedList``, so the engine's semantic
  index serves it.  Its ``append`` is replaced on the instance (the engine
  calls it through the attribute protocol): the entry goes to the backend,
  which applies the capacity once for the whole shared memory.

Assigning a document record whose "hash" differs from the stored one drops
what was learned from the old text, except the answers whose evidence is
unchanged (see evidence.py), in the same transaction as the new record.
"""

import bisect
import contextlib
import gc
import json
import operator
import os
import threading
import time
import weakref

from . import codec, evidence
from .errors import ENV_STORE, SpaceMismatch, StoreError
from .urls import parse

_MISSING = object()


# Fewer frozen objects than this are the interpreter's own (some builds start
# with a few hundred); more are a program's that froze its heap on purpose.
_FROZEN_BY_PROGRAM = 10000


@contextlib.contextmanager
def _bulk_load():
    """Around the making of a whole memory: hundreds of thousands of dicts and
    lists, none of them garbage.  The cyclic collector is kept off meanwhile
    (it would walk them again and again), and afterwards everything goes
    straight to the oldest generation (freeze, then unfreeze), so that the
    next young collection does not walk them all once more: that walk costs
    about a third of the load.  Collector settings are left as they were, and
    a program that keeps its own objects frozen is left alone."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if gc.get_freeze_count() < _FROZEN_BY_PROGRAM:
            gc.freeze()
            gc.unfreeze()
        if was_enabled:
            gc.enable()


def _owner(ref):
    store = ref()
    if store is None:
        raise StoreError("the memory store this belongs to is gone")
    return store


class _Table(dict):
    """One of docs, exact and corrections: a dict whose writes go to the backend.
    It refers to its store weakly (as does the semantic list's append): a store
    holds no reference cycle, so one dropped unclosed is freed at once, with
    its memory, rather than at some later full collection."""

    __slots__ = ("_store", "_kind")

    def __setitem__(self, key, value):
        _owner(self._store)._put(self._kind, key, value)

    def __delitem__(self, key):
        if not dict.__contains__(self, key):
            raise KeyError(key)
        _owner(self._store)._delete(self._kind, key)

    def update(self, *args, **kw):
        for k, v in dict(*args, **kw).items():
            self[k] = v

    def __ior__(self, other):
        self.update(other)
        return self

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return dict.__getitem__(self, key)

    def pop(self, key, *default):
        if key in self:
            value = dict.__getitem__(self, key)
            del self[key]
            return value
        if default:
            return default[0]
        raise KeyError(key)

    def popitem(self):
        if not self:
            raise KeyError("popitem(): dictionary is empty")
        key = next(reversed(self))
        return key, self.pop(key)

    def clear(self):
        for key in list(self):
            del self[key]

    def copy(self):
        return dict(self)

    def __reduce__(self):
        return dict, (dict(self),)


def _appender(ref):
    def append(entry):
        return _owner(ref)._sem_append(entry)
    return append


class DocPlan:
    """What becomes of the memories of a document whose record is replaced."""

    __slots__ = ("since", "had_record", "old_hash", "changed", "drop_sem", "keep_exact", "exact_old",
                 "old_hash_shared", "dropped", "kept")

    def __init__(self, since, had_record, old_hash, changed):
        self.since = since
        self.had_record = had_record
        self.old_hash = old_hash
        self.changed = changed
        self.drop_sem = []
        self.keep_exact = []
        self.exact_old = []
        self.old_hash_shared = False
        self.dropped = 0
        self.kept = 0


def _space_of(space):
    if space is None:
        return None
    if not isinstance(space, dict):
        raise TypeError("space must be a dict {'model', 'version', 'dim'}")
    dim = space.get("dim")
    return {"model": str(space.get("model") or ""), "version": str(space.get("version") or ""),
            "dim": None if dim is None else int(dim)}


def _describe(space):
    text = "model %r" % space["model"]
    if space.get("version"):
        text += " version %r" % space["version"]
    if space.get("dim"):
        text += ", %d dimensions" % space["dim"]
    return text


def _text(value):
    """An event field as plain text (lone surrogates escaped, non-strings as JSON)."""
    if not isinstance(value, str):
        value = json.dumps(value, default=repr)
    return value.encode("utf-8", "surrogatepass").decode("utf-8", "backslashreplace")


def _hash_of(rec):
    h = rec.get("hash") if isinstance(rec, dict) else None
    return h if isinstance(h, str) else ""


class DurableStore:
    """A memory store kept in SQLite or Redis (see the package docstring)."""

    def __init__(self, url=None, *, namespace=None, space=None, sem_max=None, routing=None):
        if url is None:
            url = os.environ.get(ENV_STORE)
        if not url:
            raise StoreError("no memory store configured (%s is not set)" % ENV_STORE)
        import qorvane_reuse

        self._url = parse(url, namespace)
        if sem_max is None:
            sem_max = qorvane_reuse._SEM_MAX
        #: sim_floor, margin_hi, route_top_k: how the engine routes, for judging
        #: which answers survive a document change (the engine's defaults unless given)
        self.routing = evidence.routing_settings(routing)
        if self._url.kind == "sqlite":
            from .sqlite_backend import SQLiteBackend as backend_class
        else:
            try:
                from .redis_backend import RedisBackend as backend_class
            except ImportError as e:
                raise StoreError("memory store %s needs the redis package (%s)" % (self._url.display, e)) from None
        self._lock = threading.RLock()
        self._docs = self._table("d")
        self._exact = self._table("e")
        self._corrections = self._table("c")
        self._tables = {"d": self._docs, "e": self._exact, "c": self._corrections}
        self._sem = qorvane_reuse._BoundedList(sem_max)
        self._sem.append = _appender(weakref.ref(self))
        self._sem_seqs = []
        self._L = 0                 # everything up to this write number is in the local view
        self._doc_mod = {}          # document key -> number of its last change seen
        self._docs_read = 0         # _L when docs was last handed out
        self._doc_changes = []
        self._checked = 0.0
        self._stale = True
        self._backend = backend_class(self._url)
        self._window = self._backend.poll_window
        try:
            self._reload()
            self._given_space = _space_of(space)
            self._space = self._settle_space(self._given_space and dict(self._given_space))
        except BaseException:
            self.close()
            raise

    def _table(self, kind):
        t = _Table()
        t._store = weakref.ref(self)
        t._kind = kind
        return t

    def __repr__(self):
        return "<DurableStore %s namespace=%s>" % (self._url.display, self._url.namespace)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the store contract -----------------------------------------------------

    def _fresh(self):
        now = time.monotonic()
        if self._stale or now - self._checked >= self._window:
            with self._lock:
                ch = self._backend.poll(self._L)
                if ch is not None:
                    self._apply(ch)
                self._stale = False
                self._checked = now

    def refresh(self):
        """Brings the local view up to date now.  (Reads do it by themselves: on
        SQLite at every read, on Redis at the first read of each ask and
        otherwise at most every 10 ms.)"""
        self._stale = True
        self._fresh()

    @property
    def docs(self):
        self._fresh()
        self._docs_read = self._L
        return self._docs

    @property
    def exact(self):
        self._fresh()
        return self._exact

    @property
    def sem(self):
        self._fresh()
        if len(self._sem) != len(self._sem_seqs):
            with self._lock:
                self._reload()  # the list was changed other than by append: back to the stored one
        return self._sem

    @property
    def corrections(self):
        self._fresh()
        return self._corrections

    def record_event(self, key, answer, source, route, path, is_new):
        # the end of an ask: the next read looks for other processes' writes
        self._stale = True
        try:
            path = json.dumps(path)
        except (TypeError, ValueError):
            path = repr(path)
        with self._lock:
            self._backend.record_event(_text(key), _text(answer), _text(source), _text(route), path,
                                       1 if is_new else 0, time.time())

    # -- applying what the backend reports -------------------------------------

    def _decode_key(self, kind, key):
        return codec.doc_id_of(key) if kind == "d" else key

    def _reload(self):
        for _ in range(5):
            with _bulk_load():
                snap = self._backend.load(codec.unpack, codec.unpack_sem)
                tables = self._tables
                for t in tables.values():
                    dict.clear(t)
                doc_id_of, setitem = codec.doc_id_of, dict.__setitem__
                for kind, key, value in snap.kv:
                    setitem(tables[kind], doc_id_of(key) if kind == "d" else key, value)
                del snap.kv
                self._sem[:] = snap.sem
                del snap.sem
            self._sem_seqs = snap.sem_seqs
            self._L = snap.seq
            self._doc_mod = {}
            self._docs_read = self._L
            ch = self._backend.changes(self._L)
            if not ch.reset:
                self._apply(ch)
                return
        raise StoreError("memory store %s keeps being reset while it is read" % self._url.display)

    def _apply(self, ch, own=None, own_sem=None):
        if ch.reset:
            self._reload()
            return
        L = self._L
        gone_sem = set()
        for kind, key in ch.gone:
            if kind == "s":
                gone_sem.add(int(key))
            else:
                dict.pop(self._tables[kind], self._decode_key(kind, key), None)
        inserts = []
        for kind, key, pos, mod, blob in ch.kv:
            table = self._tables[kind]
            k = self._decode_key(kind, key)
            value = own.get((kind, key), _MISSING) if own else _MISSING
            if value is _MISSING:
                value = codec.unpack(blob)
            if kind == "d":
                self._doc_mod[key] = mod
            if pos > L or not dict.__contains__(table, k):
                dict.pop(table, k, None)
                inserts.append((pos, table, k, value))
            else:
                dict.__setitem__(table, k, value)   # a replaced value keeps its place
        inserts.sort(key=lambda r: r[0])
        for _pos, table, k, value in inserts:
            dict.__setitem__(table, k, value)
        sem, seqs = self._sem, self._sem_seqs
        if gone_sem:
            keep = [i for i, s in enumerate(seqs) if s not in gone_sem]
            sem[:] = [sem[i] for i in keep]
            self._sem_seqs = seqs = [seqs[i] for i in keep]
        last = seqs[-1] if seqs else 0
        for s, blob in ch.sem:
            if s > last:
                entry = own_sem.get(s, _MISSING) if own_sem else _MISSING
                if entry is _MISSING:
                    entry = codec.unpack_sem(blob)
                list.append(sem, entry)
                seqs.append(s)
                last = s
        cut = len(seqs) if ch.sem_min is None else bisect.bisect_left(seqs, ch.sem_min)
        if cut:
            del sem[:cut]
            del seqs[:cut]
        if ch.seq > self._L:
            self._L = ch.seq

    # -- writes -----------------------------------------------------------------

    def _put(self, kind, key, value):
        if kind == "d":
            return self._put_doc(key, value)
        if not isinstance(key, str):
            raise TypeError("keys of exact memory and corrections are strings, not %s" % type(key).__name__)
        blob = codec.pack(value)
        with self._lock:
            ch = self._backend.put(kind, key, blob, self._L)
            self._apply(ch, own={(kind, key): value})

    def put_many(self, kind, items, batch=500):
        """Writes many entries ("exact" or "corrections": [(key, value)]) in
        a few transactions; for imports and filling."""
        k = {"exact": "e", "corrections": "c"}[kind]
        items = list(items)
        for key, _ in items:
            if not isinstance(key, str):
                raise TypeError("keys of exact memory and corrections are strings, not %s" % type(key).__name__)
        for i in range(0, len(items), batch):
            part = items[i:i + batch]
            blobs = [(key, codec.pack(v)) for key, v in part]
            with self._lock:
                ch = self._backend.put_many(k, blobs, self._L)
                self._apply(ch, own={(k, key): v for key, v in part})

    def sem_extend(self, entries, batch=500):
        """Appends many semantic entries in a few transactions (no check
        against their documents' versions: for imports and filling)."""
        entries = list(entries)
        cap = operator.index(self._sem._cap)
        for i in range(0, len(entries), batch):
            part = entries[i:i + batch]
            rows = []
            for e in part:
                doc_id = e.get("doc_id") if isinstance(e, dict) else None
                q_emb = e.get("q_emb") if isinstance(e, dict) else None
                if isinstance(q_emb, list):
                    self._check_dim(len(q_emb))
                rows.append((codec.pack_sem(e), codec.doc_key(doc_id) if doc_id else None))
            with self._lock:
                seqs, ch = self._backend.sem_extend(rows, cap, self._L)
                self._apply(ch, own_sem=dict(zip(seqs, part)))

    def _delete(self, kind, key):
        k = codec.doc_key(key) if kind == "d" else key
        with self._lock:
            self._apply(self._backend.delete(kind, k, self._L))

    def _put_doc(self, doc_id, rec):
        dk = codec.doc_key(doc_id)
        self._check_doc_dims(rec)
        blob = codec.pack(rec)
        new_hash = _hash_of(rec)

        def planner(pre):
            self._apply(pre)
            return self._plan(doc_id, rec, new_hash)

        with self._lock:
            plan, ch = self._backend.replace_doc(dk, blob, new_hash, self._L, planner)
            self._apply(ch, own={("d", dk): rec})
            self._doc_mod[dk] = 0  # our own change: what this process asks next is over the new text
            if plan.changed and plan.had_record:
                self._doc_changes.append((doc_id, plan.dropped, plan.kept))

    def _plan(self, doc_id, rec, new_hash):
        old = dict.get(self._docs, doc_id)
        had = old is not None
        old_hash = _hash_of(old)
        plan = DocPlan(self._L, had, old_hash, not had or old_hash != new_hash)
        if not plan.changed:
            return plan
        entries = [(s, e) for s, e in zip(self._sem_seqs, self._sem)
                   if isinstance(e, dict) and e.get("doc_id") == doc_id]
        if had and old_hash:
            prefix = old_hash + "|"
            plan.exact_old = [k for k in self._exact if k.startswith(prefix)]
            plan.old_hash_shared = any(_hash_of(r) == old_hash for d, r in self._docs.items() if d != doc_id)
        verdict = evidence.judge(old, rec, entries, [k[len(old_hash) + 1:] for k in plan.exact_old],
                                 self.routing)
        plan.drop_sem = verdict.drop_sem
        plan.keep_exact = verdict.keep_qsha
        plan.dropped, plan.kept = verdict.dropped, verdict.kept
        return plan

    def _sem_append(self, entry):
        cap = operator.index(self._sem._cap)
        doc_id = entry.get("doc_id") if isinstance(entry, dict) else None
        dk = tag = None
        if doc_id:
            dk = codec.doc_key(doc_id)
            if self._doc_mod.get(dk, 0) > self._docs_read:
                # the document was replaced after this answer's asker read it:
                # the answer was made from the old text, so it is not kept
                return None
            tag = _hash_of(dict.get(self._docs, doc_id))
        q_emb = entry.get("q_emb") if isinstance(entry, dict) else None
        if isinstance(q_emb, list):
            self._check_dim(len(q_emb))
        blob = codec.pack_sem(entry)
        with self._lock:
            seq, ch = self._backend.sem_append(blob, dk, tag, cap, self._L)
            self._apply(ch, own_sem={seq: entry} if seq else None)
        return None

    # -- embedding space ----------------------------------------------------------

    def _settle_space(self, space):
        raw = self._backend.meta_get("space")
        stored = json.loads(raw) if raw else None
        if space is None:
            return stored
        if stored is None:
            dims = {len(e["q_emb"]) for e in self._sem[:50] if isinstance(e, dict) and isinstance(e.get("q_emb"), list)}
            if space["dim"] is None and len(dims) == 1:
                space["dim"] = dims.pop()
            elif dims and dims != {space["dim"]}:
                raise SpaceMismatch("memory store %s holds %s-dimension embeddings, not %s's %d: "
                                 "use another store or namespace, or clear it"
                                 % (self._url.display, "/".join(map(str, sorted(dims))), space["model"],
                                    space["dim"]))
            self._backend.meta_set("space", json.dumps(space))
            return space
        if stored["model"] == space["model"] and not stored["version"] and space["version"] and (
                not stored["dim"] or not space["dim"] or stored["dim"] == space["dim"]):
            # recorded before the server named its version: the same model, now named fully
            stored["version"] = space["version"]
            stored["dim"] = stored["dim"] or space["dim"]
            self._backend.meta_set("space", json.dumps(stored))
            return stored
        if stored["model"] != space["model"] or stored["version"] != space["version"] or (
                stored["dim"] and space["dim"] and stored["dim"] != space["dim"]):
            if not self._sem and not len(self._docs):
                # no vector of the old space is left (a cleared or never-filled
                # memory): nothing can be mixed, so it takes the new one
                self._backend.meta_set("space", json.dumps(space))
                return space
            raise SpaceMismatch("memory store %s was filled with embeddings of %s; this run uses %s, so its "
                             "answers cannot be matched: use another store or namespace, or clear it"
                             % (self._url.display, _describe(stored), _describe(space)))
        if stored["dim"] is None and space["dim"] is not None:
            stored["dim"] = space["dim"]
            self._backend.meta_set("space", json.dumps(stored))
        return stored

    def _check_dim(self, n):
        # Only a memory that knows its embedding space checks vectors against it;
        # one opened without a space (and never given one) takes what comes.
        space = self._space
        if space is None:
            return
        if space["dim"] is None:
            space["dim"] = n
            self._backend.meta_set("space", json.dumps(space))
        elif space["dim"] != n:
            raise StoreError("memory store %s holds %d-dimension embeddings; refusing one of %d dimensions "
                             "(another embedding model?)" % (self._url.display, space["dim"], n))

    def _check_doc_dims(self, rec):
        emb = rec.get("emb") if isinstance(rec, dict) else None
        if isinstance(emb, list) and emb and isinstance(emb[0], list):
            self._check_dim(len(emb[0]))

    @property
    def url(self):
        """The store's URL, any password in it masked."""
        return self._url.display

    @property
    def space(self):
        """The embedding space this memory was filled in, or None when not recorded."""
        return dict(self._space) if self._space else None

    # -- management ---------------------------------------------------------------

    def take_doc_changes(self):
        """[(doc_id, dropped, kept)] for every document whose record this store
        replaced with a different text since the last call."""
        with self._lock:
            out, self._doc_changes = self._doc_changes, []
        return out

    def stats(self):
        with self._lock:
            self.refresh()
            out = {"url": self._url.display, "backend": self._url.kind, "namespace": self._url.namespace,
                   "schema": self._backend.schema_version(), "space": self.space,
                   "docs": len(self._docs), "exact": len(self._exact), "sem": len(self._sem),
                   "sem_max": self._sem._cap, "corrections": len(self._corrections)}
            out.update(self._backend.stats())
        return out

    def integrity_check(self):
        """"ok", or what is wrong with the stored data."""
        with self._lock:
            return self._backend.integrity_check()

    def events(self, limit=None):
        """The event log, oldest first: dicts of key, answer, source, route, path, is_new, time."""
        names = ("key", "answer", "source", "route", "path", "is_new", "time")
        with self._lock:
            rows = self._backend.events(limit)
        out = []
        for row in rows:
            d = dict(zip(names, row))
            try:
                d["path"] = json.loads(d["path"])
            except (TypeError, ValueError):
                pass
            d["is_new"] = bool(d["is_new"])
            out.append(d)
        return out

    def records(self):
        """The whole memory as JSON-able dicts: a header, then documents, exact
        entries, corrections and semantic entries, each in insertion order."""
        with self._lock:
            self.refresh()
            docs, exact = list(self._docs.items()), list(self._exact.items())
            corrections, sem = list(self._corrections.items()), list(self._sem)
        yield {"type": "memory", "format": 1, "space": self.space}
        for doc_id, rec in docs:
            yield {"type": "doc", "doc_id": doc_id, "record": rec}
        for key, answer in exact:
            yield {"type": "exact", "key": key, "answer": answer}
        for key, rec in corrections:
            yield {"type": "correction", "key": key, "record": rec}
        for entry in sem:
            yield {"type": "sem", "entry": entry}

    def export_jsonl(self, fp):
        n = 0
        for rec in self.records():
            fp.write(json.dumps(rec, ensure_ascii=False) + "\n")
            n += rec["type"] != "memory"
        return n

    def import_jsonl(self, fp):
        """Adds the records of an export (documents, then the rest in file
        order); returns how many were added."""
        n = 0
        pending = {"exact": [], "corrections": [], "sem": []}

        def flush():
            self.put_many("exact", pending["exact"])
            self.put_many("corrections", pending["corrections"])
            self.sem_extend(pending["sem"])
            for v in pending.values():
                v.clear()

        for lineno, line in enumerate(fp, 1):
            line = line.strip()
            if not line:
                continue
            try:
                rec = json.loads(line)
                kind = rec["type"]
            except (ValueError, KeyError, TypeError):
                raise StoreError("line %d is not a memory record" % lineno) from None
            if sum(map(len, pending.values())) >= 5000:
                flush()
            if kind == "memory":
                space = _space_of(rec.get("space"))
                if space:
                    self._space = self._settle_space(space) if self._space is None else self._space
                    mine = self._space
                    if mine and (mine["model"], mine["version"]) != (space["model"], space["version"]):
                        raise StoreError("line %d: the export was made with embeddings of %s, this memory "
                                         "holds %s" % (lineno, _describe(space), _describe(mine)))
                continue
            if kind == "doc":
                flush()
                self.docs[rec["doc_id"]] = rec["record"]
            elif kind == "exact":
                pending["exact"].append((rec["key"], rec["answer"]))
            elif kind == "correction":
                pending["corrections"].append((rec["key"], rec["record"]))
            elif kind == "sem":
                pending["sem"].append(rec["entry"])
            else:
                raise StoreError("line %d: unknown record type %r" % (lineno, kind))
            n += 1
        flush()
        return n

    def clear(self):
        """Forgets everything in this store's namespace, its embedding space
        included (a store opened with a space records that one again)."""
        with self._lock:
            self._backend.clear()
            self._reload()
            self._doc_changes = []
            self._space = None
            if self._given_space:
                self._space = self._settle_space(dict(self._given_space))

    def close(self):
        sem = self.__dict__.get("_sem")
        if sem is not None:
            sem.__dict__.pop("append", None)  # a plain list again
        backend = self.__dict__.get("_backend")
        if backend is not None:
            backend.close()


def open_store(url, **kw):
    """A DurableStore on ``url``; "none" gives a fresh qorvane_reuse.MemStore()."""
    if isinstance(url, str) and url.strip().lower() == "none":
        import qorvane_reuse

        return qorvane_reuse.MemStore()
    return DurableStore(url, **kw)
