"""Memory that lasts and is shared: the durable store of the reuse engine.

    QORVANE_STORE=sqlite:///home/me/.local/share/qorvane/memory.db
    QORVANE_STORE=redis://:secret@127.0.0.1:6379/0?namespace=team-a

With ``QORVANE_STORE`` set, ``qorvane_reuse.default_store()`` returns a
``DurableStore`` on it; unset, ``DurableStore()`` raises ``StoreError`` and
the engine keeps its in-memory ``MemStore``.

Importing this package is cheap: neither sqlite3 nor redis is loaded until a
store is opened, and it offers no ``SEM_MAX``, so the engine's own setting
(``QV_SEM_MAX``) decides the default capacity of semantic memory.
"""

from .errors import ENV_STORE, SpaceMismatch, StoreError

__all__ = ["ENV_STORE", "SpaceMismatch", "StoreError", "DurableStore", "open_store"]


def __getattr__(name):
    # DurableStore and open_store live in .store, which pulls in json, array,
    # threading and, on first use, a backend: loaded only when asked for.
    if name in ("DurableStore", "open_store"):
        from . import store

        return getattr(store, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
