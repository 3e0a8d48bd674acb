"""What a backend reports when asked what changed since a sequence number."""


class Changes:
    """Every write to a store takes the next number of one sequence; a reader
    that has seen everything up to ``since`` asks for what came after.

    seq      the newest number the backend has given out
    reset    True when the backend cannot say (the reader was too far behind,
             the memory was cleared, or the server lost its data): reload all
    kv       [(kind, key, pos, mod, blob)] for documents ("d"), exact memory
             ("e") and corrections ("c") written after ``since``; ``pos`` is
             the number of the key's first insertion (its place in order),
             ``mod`` that of its last write
    sem      [(seq, blob)] semantic entries appended after ``since``, oldest first
    gone     [(kind, key)] removed after ``since`` ("s" with the seq as text
             for semantic entries dropped out of order)
    sem_min  the oldest live semantic seq, None when semantic memory is empty
    """

    __slots__ = ("seq", "reset", "kv", "sem", "gone", "sem_min")

    def __init__(self, seq, reset=False, kv=(), sem=(), gone=(), sem_min=None):
        self.seq = seq
        self.reset = reset
        self.kv = kv
        self.sem = sem
        self.gone = gone
        self.sem_min = sem_min


class Snapshot:
    """Everything in a namespace, decoded while it was read: ``kv`` as
    (kind, key, value) in order of each key's first insertion, ``sem_seqs``
    and ``sem`` the semantic entries' numbers and entries, oldest first;
    read as of ``seq`` (what was written later may be in it too)."""

    __slots__ = ("seq", "kv", "sem_seqs", "sem")

    def __init__(self, seq, kv, sem_seqs, sem):
        self.seq = seq
        self.kv = kv
        self.sem_seqs = sem_seqs
        self.sem = sem
