"""Where the gateway's memories live: this process, or the durable store.

``Memory.open(name)`` is the one place that picks a store: every namespace
and every scope of a namespace (``tenants.py``) gets its store from it.
"""

from __future__ import annotations

import json
import os
import urllib.request
from urllib.parse import urlsplit, urlunsplit

import qorvane_reuse


class StoreUnavailable(Exception):
    """The memory named on the command line cannot be used."""


def memory_url(spec: str | None) -> str | None:
    """None for memory held in this process, else the durable store's URL.

    "none" (or nothing) keeps memory in the process; a URL is taken as it
    stands; anything else is a path to a SQLite file.
    """
    if not spec or spec.strip().lower() == "none":
        return None
    if "://" in spec:
        return spec
    return "sqlite://" + os.path.abspath(spec)  # sqlite:///abs/path


def redact(url: str | None) -> str:
    """The URL without a password, for logs and /health."""
    if url is None:
        return "in-process"
    parts = urlsplit(url)
    if parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port:
        host += ":%d" % parts.port
    user = parts.username or ""
    netloc = ("%s:***@%s" % (user, host))
    return urlunsplit((parts.scheme, netloc, parts.path, parts.query, parts.fragment))


def embedding_space(base_url: str, embedding_url: str, timeout: float = 5.0) -> dict:
    """The embedding space the memories are written in.

    The embedded model server names it in its /health answer; for any other
    server the space is the embedding URL itself, with the dimension left to
    the store to learn from the first vector.
    """
    try:
        with urllib.request.urlopen(base_url.rstrip("/") + "/health", timeout=timeout) as r:
            info = json.loads(r.read().decode("utf-8"))
        space = info.get("embedding_space") if isinstance(info, dict) else None
        if isinstance(space, dict) and isinstance(space.get("model"), str):
            return {"model": space["model"], "version": str(space.get("version", "")),
                    "dim": space.get("dim")}
    except (OSError, ValueError):
        pass
    return {"model": embedding_url, "version": "", "dim": None}


class Memory:
    """Opens the store behind each memory name."""

    def __init__(self, spec: str | None, space: dict | None = None):
        self.url = memory_url(spec)
        self.space = space
        #: what opening or using a store raises when the store fails
        self.errors: tuple = (StoreUnavailable,)
        if self.url is not None:
            # fails at start-up, not at the first request
            self.errors += (self._durable().StoreError,)

    @property
    def shared(self) -> bool:
        """True when other processes see what this one learns."""
        return self.url is not None

    def describe(self) -> str:
        return redact(self.url)

    def _durable(self):
        try:
            import durable_store
        except ImportError as e:
            raise StoreUnavailable("--memory %s needs the durable store (durable_store): %s"
                               % (self.describe(), e))
        return durable_store

    def open(self, name: str):
        """The store for `name` (a namespace, or one scope of a namespace)."""
        if self.url is None:
            return qorvane_reuse.MemStore()
        mod = self._durable()
        try:
            return mod.open_store(self.url, namespace=name, space=self.space)
        except mod.StoreError as e:
            raise StoreUnavailable(str(e))

    @staticmethod
    def close(store) -> None:
        close = getattr(store, "close", None)
        if close is not None:
            close()
