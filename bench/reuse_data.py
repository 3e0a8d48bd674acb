"""The labelled data of the reuse benchmark (bench/data/), read in one place.

Pairs: ``R KIND | a | b`` (may be reused) and ``T KIND | a | b`` (a trap).
The tuning / held-out split is fixed by a hash of the pair's text, decided
before any result was looked at: the first byte of SHA-256 of "a|b", even
for tuning, odd for held-out.  reuse_pairs_fresh.txt ("fresh") was written
after the first round of tuning and is never split.  Both were looked at in
the second round, which tuned on all three; reuse_pairs_fresh2.txt
("fresh-2") was written before that round changed anything and was not run
until its tuning was done.  Round three looked at fresh-2 and tuned on all
four; reuse_pairs_fresh3.txt ("fresh-3") was written before that round changed
anything and was not run until its tuning was done: it is the clean part.

Question streams: stream.txt (1), stream2.txt (2, written with fresh-2) and
stream3.txt (3, written with fresh-3).
"""
from __future__ import annotations

import hashlib
from dataclasses import dataclass
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"


@dataclass(frozen=True)
class Pair:
    reuse: bool
    kind: str
    a: str
    b: str
    section: str

    @property
    def part(self) -> str:
        h = hashlib.sha256(("%s|%s" % (self.a, self.b)).encode("utf-8")).digest()[0]
        return "tuning" if h % 2 == 0 else "held-out"


def read_pairs(path: Path) -> list[Pair]:
    out, section = [], ""
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if line.startswith("## "):
            section = line[3:]
            continue
        if not line or line.startswith("#"):
            continue
        head, sep, rest = line.partition(" | ")
        a, sep2, b = rest.partition(" | ")
        label, _, kind = head.partition(" ")
        if not sep or not sep2 or label not in ("R", "T") or not kind:
            raise ValueError("%s:%d: not a pair line: %r" % (path.name, n, line))
        out.append(Pair(label == "R", kind.strip(), a.strip(), b.strip(), section))
    return out


def pairs(part: str) -> list[Pair]:
    """``part``: "tuning", "held-out", "fresh", "fresh-2" or "fresh-3"."""
    fresh = {"fresh": "reuse_pairs_fresh.txt", "fresh-2": "reuse_pairs_fresh2.txt",
             "fresh-3": "reuse_pairs_fresh3.txt"}
    if part in fresh:
        return read_pairs(DATA / fresh[part])
    if part not in ("tuning", "held-out"):
        raise ValueError("unknown part %r" % part)
    return [p for p in read_pairs(DATA / "reuse_pairs.txt") if p.part == part]


@dataclass(frozen=True)
class RouteCase:
    doc: str
    chunk_key: str  # a phrase that occurs in exactly one chunk of the document
    question: str


def routing_cases() -> list[RouteCase]:
    out = []
    for n, line in enumerate((DATA / "routing.txt").read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 3:
            raise ValueError("routing.txt:%d: want doc | chunk phrase | question" % n)
        out.append(RouteCase(*parts))
    return out


@dataclass(frozen=True)
class StreamStep:
    doc: str
    intent: str  # questions with the same intent have the same right answer
    tag: str
    question: str


STREAMS = {"1": "stream.txt", "2": "stream2.txt", "3": "stream3.txt"}


def stream(name: str = "1") -> list[StreamStep]:
    out = []
    fname = STREAMS[name]
    for n, line in enumerate((DATA / fname).read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 4:
            raise ValueError("%s:%d: want doc | intent | tag | question" % (fname, n))
        out.append(StreamStep(*parts))
    return out


def documents() -> dict[str, str]:
    """The sample documents and the benchmark's own, by name."""
    docs = {}
    for folder in (DATA.parent.parent / "python" / "qorvane" / "data" / "docs", DATA / "docs"):
        for f in sorted(folder.glob("*.md")):
            docs[f.stem] = f.read_text(encoding="utf-8")
    return docs


def chunks(text: str) -> list[str]:
    """The engine's chunking: paragraphs, else lines, else the whole text."""
    parts = [p.strip() for p in text.split("\n\n") if p.strip()]
    if len(parts) < 2:
        parts = [p.strip() for p in text.split("\n") if p.strip()]
    return parts or [text]
