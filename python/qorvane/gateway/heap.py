"""Keeping the cyclic garbage collector's pauses short in a serving process.

Remembered answers are many and long-lived, and each semantic memory holds
its prompt's embedding as a list of floats.  A full pass of Python's cyclic
collector visits every one of those items: with ten thousand answers of 384
dimensions that is a pause of 100 to 200 ms, during which the event loop
answers nothing.  Such passes come every few thousand new answers.

What has survived a full pass is therefore moved to the permanent generation
(``gc.freeze``), which later passes skip, so a pass only visits what is newer
than the last freeze.  Freezing keeps nothing alive: reference counting still
frees frozen objects.  Only a cycle among frozen objects that becomes garbage
later is never collected, so each freeze comes right after a full pass (which
collects the cycles already dead), and the few objects in flight at that
moment are all that can stay behind: a few kilobytes per freeze, against the
megabytes of the answers learned in between.

This changes the whole process's collector, so only a process that exists to
serve does it (``qorvane serve``), never a library caller or a test process.
"""

from __future__ import annotations

import gc


class Freezer:
    """Freezes the heap after every `every` new long-lived objects (answers learned)."""

    def __init__(self, every: int = 256, enabled: bool = True):
        self.every = every
        self.enabled = enabled
        self._since = 0

    def settle(self) -> None:
        """A full pass, then everything still alive is frozen."""
        if self.enabled:
            gc.collect()
            gc.freeze()
            self._since = 0

    def noted(self, n: int = 1) -> None:
        """`n` more long-lived objects: settles the heap every `every` of them."""
        self._since += n
        if self._since >= self.every:
            self.settle()
