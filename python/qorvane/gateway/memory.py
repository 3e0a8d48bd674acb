"""Where the gateway's memories live: this process, or the durable store.

``Memory.open(name)`` is the one place that picks a store: every namespace
and every scope of a namespace (``tenants.py``) gets its store from it.
"""

from __future__ import annotations

import qorvane_reuse
from durable_store.errors import redact

from ..memory_cmd import resolve


class StoreUnavailable(Exception):
    """The memory named on the command line cannot be used."""


def memory_url(spec: str | None) -> str | None:
    """None for memory held in this process, else the durable store's URL.

    "none" (or nothing) keeps memory in the process; otherwise the command's
    own rule: a URL as it stands, anything else a path to a SQLite file.
    """
    if not spec or spec.strip().lower() == "none":
        return None
    return resolve(spec)[0]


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
        """Where memory lives, without a password: for logs and /health."""
        return "in-process" if self.url is None else redact(self.url)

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
