"""Which earlier question a semantic reuse served.

The engine's answer record says that an answer came from semantic memory and
how close the match was (its trace note), not which remembered question
matched.  The memory store's ``record_event`` hook is told: on a semantic hit
its key is the document id (or nothing), "|sem|", and the SHA-256 hex digest
of the matched entry's question exactly as semantic memory stores it.
``EventKeys`` wraps the store to keep that key, and ``EarlierQuestions``
finds the question in semantic memory whose digest it is.
"""

from __future__ import annotations

import hashlib

SEM_KEY_MARK = "|sem|"


class EventKeys:
    """A memory store that passes everything through to `store` and keeps
    the key of the last answer the engine reported (``last_key``)."""

    def __init__(self, store):
        self.store = store
        self.last_key = None

    def __getattr__(self, name):  # docs, exact, sem, corrections, the rest
        return getattr(self.store, name)

    def record_event(self, key, answer, source, route, path, is_new):
        self.last_key = key
        return self.store.record_event(key, answer, source, route, path, is_new=is_new)


def _digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


class EarlierQuestions:
    """Semantic-key digests back to question texts, over one semantic memory."""

    def __init__(self):
        self._known: dict[str, str] = {}

    def question_of(self, key, sem_mem) -> str | None:
        """The remembered question a semantic key names, or None for any
        other key (an exact hit, a model answer) or one no longer in memory."""
        if not isinstance(key, str) or SEM_KEY_MARK not in key:
            return None
        digest = key.rpartition(SEM_KEY_MARK)[2]
        if digest in self._known:
            return self._known[digest]
        for entry in reversed(list(sem_mem)):  # the newest first: a match is usually recent
            try:
                q = entry["question"]
            except (KeyError, TypeError, IndexError):
                continue
            if not isinstance(q, str):
                continue
            d = _digest(q)
            self._known[d] = q
            if d == digest:
                return q
        return None
