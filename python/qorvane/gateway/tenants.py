"""Namespaces, their memories, and the engine calls made on them.

Each namespace (a tenant) owns:

* a base store: its documents, corrections, and the question pipeline's
  memories (``/v1/documents``, ``/v1/ask``, ``/v1/corrections``);
* one store per *scope* (``requests.py``): the exact and semantic memories
  that the completion endpoints recall from and learn into.  A scope store
  shares the namespace's document and correction tables, so a correction
  reaches every answer the namespace serves, and keeps its own exact and
  semantic memory, so no answer crosses from one scope to another;
* two engines: the question pipeline's (``asker``) over the base store, and
  the gateway's, which is pointed at the request's scope store for each call.

Concurrency.  An engine and its stores are not thread-safe, so every engine
call is made under a lock, in a worker thread (the service's event loop
never blocks).  ``lock`` serialises the gateway engine and the scope table;
``docs_lock`` serialises the question pipeline, whose model calls can take
seconds, so that those never hold up a cache hit.  A correction takes both,
since both engines read the correction table.

The embedding a recall or a learn needs is fetched *outside* the locks: the
gateway engine's ``_embed`` hands back a vector the caller fetched
beforehand, or raises ``NeedsEmbedding`` when there is none, before the
engine has changed anything.  The caller then fetches it (concurrently with
other requests) and calls again.  An exact hit never pays for an embedding;
a semantic lookup pays for one, and a learn after it reuses the same vector.
"""

from __future__ import annotations

import hashlib
import re
import threading
import time
import urllib.error
from collections import OrderedDict
from dataclasses import dataclass

import qorvane_reuse

from .errors import ApiError
from .memory import Memory

NAME_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}\Z")
DEFAULT_NAMESPACE = "default"

#: A durable scope looked at less than this many seconds ago is not asked
#: for news again before an exact lookup: a hit found in that view is
#: served (an answer learned or changed elsewhere within the window may
#: still show its earlier state).  A lookup that finds nothing always looks
#: again at the store first, so an answer another service has learned is
#: found at the very next request.
FRESH_FOR = 0.010


def check_name(name: str) -> str:
    if not isinstance(name, str) or not NAME_RE.match(name):
        raise ApiError(400, "invalid namespace: use 1 to 64 letters, digits, '-' or '_', "
                            "starting with a letter or digit", "invalid_namespace")
    return name


class NeedsEmbedding(Exception):
    """The engine needs the prompt's embedding, and the caller has not fetched it."""


class _ObservedThreshold(float):
    """The semantic threshold, noting the best similarity it is compared with.

    The engine decides a semantic hit by ``best >= threshold``; for a float
    subclass Python tries the reflected ``threshold <= best`` first, so this
    sees the very score the engine decided on, at no cost.  ``seen`` stays
    None when no semantic search was made.
    """

    seen = None

    def __le__(self, other):
        self.seen = other
        return float.__le__(self, other)


class _GatewayEngine(qorvane_reuse.ReuseEngine):
    """The engine behind the completion endpoints; embeddings come from the caller."""

    pending = None

    def _embed(self, text):
        vec = self.pending
        if vec is None:
            raise NeedsEmbedding()
        return vec


class ScopeStore:
    """One scope's memories, beside its namespace's documents and corrections.

    Every container is read from its store at each use: a durable store
    brings its local view up to date when a container is asked for.
    """

    def __init__(self, base, own):
        self.base = base
        self.own = own
        self._refresh = getattr(own, "refresh", None)
        self._checked = float("-inf")

    def refresh(self, window: float = 0.0) -> bool:
        """Brings a durable scope up to date with what other services learned,
        unless that was done less than `window` seconds ago.  True when the
        view is now known to be current (also for memory of this process)."""
        if self._refresh is None:
            return True
        now = time.monotonic()
        if now - self._checked < window:
            return False
        self._refresh()
        self._checked = now
        return True

    @property
    def docs(self):
        return self.base.docs

    @property
    def corrections(self):
        return self.base.corrections

    @property
    def exact(self):
        return self.own.exact

    @property
    def sem(self):
        return self.own.sem

    def record_event(self, key, answer, source, route, path, is_new):
        return None


class _ReadOnly:
    """A memory that can be searched but keeps nothing (Cache-Control: no-store)."""

    def __init__(self, inner):
        self._inner = inner

    def __contains__(self, key):
        return key in self._inner

    def __getitem__(self, key):
        return self._inner[key]

    def __setitem__(self, key, value):
        pass

    def __bool__(self):
        return bool(self._inner)

    def __len__(self):
        return len(self._inner)

    def __iter__(self):
        return iter(self._inner)

    def append(self, item):
        pass


class _AskView:
    """The base store as the question pipeline sees it under a cache directive."""

    def __init__(self, base, exact, sem, record):
        self.base = base
        self.exact = exact
        self.sem = sem
        self._record = record

    @property
    def docs(self):
        return self.base.docs

    @property
    def corrections(self):
        return self.base.corrections

    def record_event(self, *args, **kwargs):
        if self._record is not None:
            return self._record(*args, **kwargs)
        return None


@dataclass
class Recall:
    answer: str | None = None
    kind: str = "miss"            # "exact", "semantic" or "miss"
    similarity: float | None = None
    needs_vector: bool = False


class Tenant:
    """One namespace: its stores, engines and locks."""

    def __init__(self, name: str, memory: Memory, cfg: dict, max_scopes: int):
        self.name = name
        self.memory = memory
        self.max_scopes = max_scopes
        self.base = memory.open(name)
        self.threshold = _ObservedThreshold(cfg["semantic_threshold"])
        self.gateway = _GatewayEngine(qorvane_reuse.ReuseConfig(**dict(cfg, semantic_threshold=self.threshold)),
                                      self.base)
        self.asker = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(**cfg), self.base)
        self.lock = threading.Lock()
        self.docs_lock = threading.Lock()
        self._scopes: OrderedDict[str, ScopeStore] = OrderedDict()

    # -- scopes (self.lock held)
    def _scope(self, digest: str) -> ScopeStore:
        s = self._scopes.get(digest)
        if s is not None:
            self._scopes.move_to_end(digest)
            return s
        s = ScopeStore(self.base, self.memory.open(self._scope_name(digest)))
        self._scopes[digest] = s
        while len(self._scopes) > self.max_scopes:
            # In-process memory of the least recently used scope is dropped;
            # a durable scope only closes its handle and is reopened on demand.
            _, old = self._scopes.popitem(last=False)
            self.memory.close(old.own)
        return s

    def _scope_name(self, digest: str) -> str:
        # A durable store's own name for the scope: no namespace name holds a
        # ".", so these never meet one, and they fit its 64 characters.
        return "gw." + hashlib.sha256(("%s\n%s" % (self.name, digest)).encode()).hexdigest()[:61]

    def scope_count(self) -> int:
        return len(self._scopes)

    # -- the gateway (completion endpoints)
    def recall(self, digest: str, prompt: str, semantic: bool, vector=None) -> Recall:
        with self.lock:
            eng = self.gateway
            eng.store = store = self._scope(digest)
            # With a vector this follows a lookup without one, which looked.
            current = vector is not None or store.refresh(FRESH_FOR)
            eng.cfg.use_semantic = semantic
            while True:
                found = self._recall(eng, prompt, vector)
                if found.kind != "miss" or current:
                    return found
                # Nothing in a view a few milliseconds old: look at the store
                # again, so that what another service learned is found now.
                current = store.refresh()

    def _recall(self, eng, prompt: str, vector) -> Recall:
        eng.pending = vector
        self.threshold.seen = None
        stats = eng.stats
        exact0, sem0 = stats["exact_reuse"], stats["semantic_reuse"]
        try:
            answer = eng.gateway_recall(prompt)
        except NeedsEmbedding:
            return Recall(needs_vector=True)
        finally:
            eng.pending = None
        if stats["exact_reuse"] != exact0:
            return Recall(answer, "exact")
        if stats["semantic_reuse"] != sem0:
            return Recall(answer, "semantic", self.threshold.seen)
        return Recall(None, "miss", self.threshold.seen)

    def learn(self, digest: str, prompt: str, answer: str, vector=None) -> None:
        """Remembers an answer; without a vector, in exact memory only."""
        with self.lock:
            eng = self.gateway
            eng.store = self._scope(digest)
            eng.cfg.use_semantic = vector is not None
            eng.pending = vector
            try:
                eng.gateway_learn(prompt, answer)
            finally:
                eng.pending = None

    # -- the question pipeline (document endpoints)
    def ingest(self, doc_id: str, text: str) -> int:
        with self.docs_lock:
            return self.asker.ingest(doc_id, text)

    def correct(self, original: str, corrected: str, scope: str) -> None:
        with self.docs_lock, self.lock:
            self.asker.correct(original, corrected, scope)

    def ask(self, question: str, doc_id, context, no_cache: bool, no_store: bool):
        """The ask record and how it was answered ("exact", "semantic", "miss", "bypass")."""
        with self.docs_lock:
            eng, base = self.asker, self.base
            view = None
            if no_cache:
                # Nothing to find; what is learned is kept aside and merged below.
                view = _AskView(base, {}, [], None if no_store else base.record_event)
            elif no_store:
                view = _AskView(base, _ReadOnly(base.exact), _ReadOnly(base.sem), None)
            stats = eng.stats
            exact0, sem0 = stats["exact_reuse"], stats["semantic_reuse"]
            if view is not None:
                eng.store = view
            try:
                record = eng.ask(question, doc_id, context)
            finally:
                eng.store = base
            if no_cache and not no_store:
                for k, v in view.exact.items():
                    base.exact[k] = v
                for entry in view.sem:
                    base.sem.append(entry)
            if no_cache:
                kind = "bypass"
            elif stats["exact_reuse"] != exact0:
                kind = "exact"
            elif stats["semantic_reuse"] != sem0:
                kind = "semantic"
            else:
                kind = "miss"
            return record, kind


class Embedder:
    """The engine's own embedding request, made outside every lock.

    ``ReuseEngine._embed`` reads the configuration and nothing else of the
    engine (no counter, no memory), so one engine serves concurrent calls.
    """

    def __init__(self, cfg: dict):
        self._engine = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(**cfg),
                                                 qorvane_reuse.MemStore(0))

    def __call__(self, text: str) -> list:
        return qorvane_reuse.ReuseEngine._embed(self._engine, text)


class Tenants:
    """The namespaces this service holds, opened on first use."""

    def __init__(self, memory: Memory, cfg: dict, *, max_scopes: int = 4096,
                 allowed: frozenset | None = None, max_namespaces: int = 1024):
        self.memory = memory
        self.cfg = dict(cfg)
        # A durable scope holds a connection and its memories while open;
        # closed ones are reopened on demand, so fewer are kept open.
        self.max_scopes = min(max_scopes, 64) if memory.shared else max_scopes
        self.allowed = allowed
        self.max_namespaces = max_namespaces
        self._by_name: dict[str, Tenant] = {}
        self._lock = threading.Lock()

    def peek(self, name: str) -> Tenant | None:
        return self._by_name.get(name)

    def check(self, name: str) -> None:
        """Raises the 4xx error for a name this service does not serve."""
        check_name(name)
        if self.allowed is not None and name not in self.allowed:
            raise ApiError(404, "unknown namespace %r" % name, "unknown_namespace")

    def open(self, name: str) -> Tenant:
        """The tenant `name` (checked already), opened on first use; may block."""
        with self._lock:
            t = self._by_name.get(name)
            if t is not None:
                return t
            if len(self._by_name) >= self.max_namespaces:
                raise ApiError(429, "this service holds its limit of %d namespaces"
                               % self.max_namespaces, "namespace_limit")
            t = Tenant(name, self.memory, self.cfg, self.max_scopes)
            self._by_name[name] = t
            return t

    def __len__(self) -> int:
        return len(self._by_name)

    def close(self) -> None:
        with self._lock:
            for t in self._by_name.values():
                for s in t._scopes.values():
                    self.memory.close(s.own)
                self.memory.close(t.base)
            self._by_name.clear()


def engine_error(exc: BaseException) -> ApiError:
    """The response for an engine call that failed on the model server."""
    if isinstance(exc, TimeoutError):
        return ApiError(504, "the model server did not answer in time", "upstream_timeout")
    if isinstance(exc, urllib.error.HTTPError):
        return ApiError(502, "the model server answered %d" % exc.code, "upstream_error")
    if isinstance(exc, urllib.error.URLError):
        return ApiError(502, "the model server cannot be reached", "upstream_unreachable")
    return ApiError(502, "the model server's answer was not understood (%s)" % type(exc).__name__,
                    "upstream_error")
