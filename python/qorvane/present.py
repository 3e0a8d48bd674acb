"""How answers, progress and the summary look on the terminal and in JSON."""

from __future__ import annotations

import functools
import re
import shutil
import sys
import textwrap
import threading
import time


@functools.lru_cache(maxsize=None)
def _note(name: str) -> re.Pattern:
    """A pattern for the engine's trace note format `name` (its
    ``__trace_notes__``), each field captured."""
    import qorvane_reuse

    fields = {"%s": r"(\S+)", "%d": r"(-?\d+)", "%.3f": r"(-?[0-9.]+|-?inf|nan)", "%r": r"(.+?)"}
    parts = re.split(r"(%s|%d|%\.3f|%r)", qorvane_reuse.__trace_notes__[name])
    return re.compile("".join(fields.get(p) or re.escape(p) for p in parts))


class Progress:
    """A one-line progress bar (redrawn in place on a terminal)."""

    def __init__(self, total: int, out, label: str = "", width: int = 28):
        self.total = max(total, 1)
        self.out = out
        self.label = label
        self.width = width
        self.tty = hasattr(out, "isatty") and out.isatty()
        self.done = 0

    def _line(self, note: str) -> str:
        filled = int(self.width * self.done / self.total)
        bar = "#" * filled + "-" * (self.width - filled)
        return "%s [%s] %d/%d %s" % (self.label, bar, self.done, self.total, note)

    def step(self, note: str = "") -> None:
        self.done += 1
        if self.tty:
            self.out.write("\r\033[K" + self._line(note))
            if self.done >= self.total:
                self.out.write("\n")
        else:
            self.out.write(self._line(note) + "\n")
        self.out.flush()


class Waiting:
    """Model server calls made on a worker thread, watched from this one.

    ``waiting.run("answering", fn, *args)`` returns ``fn(*args)``.  While it
    runs, this thread waits in short steps, so that Ctrl-C stops the command
    at once: the engine makes its requests with the interpreter released and
    would otherwise hold the interrupt until the request ends (up to 600 s).
    After `after` seconds a line on the stream says what the command is
    waiting for and counts the seconds; it is erased when the call returns.
    When the stream is not a terminal no line is written.
    """

    def __init__(self, url: str, stream=None, after: float = 3.0, every: float = 1.0):
        self.url = url
        self.stream = stream if stream is not None else sys.stderr
        self.after = after
        self.every = every
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()

    def run(self, what: str, fn, *args):
        result = {}

        def work():
            try:
                result["value"] = fn(*args)
            except BaseException as e:  # handed to the waiting thread
                result["error"] = e

        t0 = time.monotonic()
        worker = threading.Thread(target=work, name="qorvane model call", daemon=True)
        worker.start()
        shown = False
        try:
            worker.join(self.after)
            while worker.is_alive():
                if self.tty:
                    self.stream.write("\r\033[K... %s: waiting for the model server at %s (%d s)"
                                      % (what, self.url, time.monotonic() - t0))
                    self.stream.flush()
                    shown = True
                worker.join(self.every)
        finally:
            if shown:
                self.stream.write("\r\033[K")
                self.stream.flush()
        if "error" in result:
            raise result["error"]
        return result["value"]


def routing_of(event: dict) -> tuple[str, int | None]:
    """(routing label, prompt tokens) of an answer, from its trace."""
    for entry in event.get("trace") or []:
        if entry.get("cell") == "ModelCell":
            m = _note("model").fullmatch(entry.get("note", ""))
            if m:
                return m.group(1), int(m.group(2))
    for entry in event.get("trace") or []:
        if entry.get("cell") == "MemoryCell":
            note = entry.get("note", "")
            m = _note("semantic_hit").fullmatch(note)
            if m:
                return "memory(sim %s)" % m.group(1), None
            if _note("exact").fullmatch(note):
                return "memory(exact)", None
    return "-", None


def near_match_of(event: dict) -> str | None:
    """The similarity of a near match that was sent back to the model, if any."""
    for entry in event.get("trace") or []:
        m = _note("review").fullmatch(entry.get("note", "")) if entry.get("cell") == "MemoryCell" else None
        if m:
            return m.group(1)
    return None


class Table:
    """Answers as rows (step, decision, source, confidence, context), then Q and A."""

    def __init__(self, out, show_trace: bool = False, steps: bool = False):
        self.out = out
        self.show_trace = show_trace
        self.steps = steps
        self.width = max(60, min(shutil.get_terminal_size((100, 24)).columns, 120))

    def _row(self, n, tag, *cols) -> str:
        lead = "%-3s " % n + ("%-11s " % tag if self.steps else "")
        return lead + " ".join(cols)

    def header(self) -> None:
        head = self._row("#", "step", "%-14s %-23s %4s  %s" % ("route", "source", "conf", "context"))
        self.out.write(head + "\n" + "-" * min(self.width, 80) + "\n")

    def event(self, n, event: dict, tag: str = "") -> None:
        label, tokens = routing_of(event)
        ctx = label if tokens is None else "%s, %d tok" % (label, tokens)
        near = near_match_of(event)
        if near:
            ctx += " (review: near match %s)" % near
        w = self.out.write
        w(self._row(n, tag, "%-14s %-23s %4s  %s" % (
            event.get("route"), event.get("source"), event.get("confidence"), ctx)) + "\n")
        indent = " " * (16 if self.steps else 4)
        q = event.get("question", "")
        if event.get("doc_id"):
            q = "[%s] %s" % (event["doc_id"], q)
        lines = [("Q  ", q)]
        if event.get("reused_question"):
            lines.append(("~  ", "%s (earlier question, sim %.3f)"
                          % (event["reused_question"], reused_sim(event) or 0.0)))
        lines.append(("A  ", event.get("claim") or ""))
        for mark, text in lines:
            w(textwrap.fill(" ".join(str(text).split()) or "-", self.width,
                            initial_indent=indent + mark,
                            subsequent_indent=indent + " " * len(mark)) + "\n")
        if self.show_trace:
            for entry in event.get("trace") or []:
                w("%s   . %-20s %s\n" % (indent, entry.get("cell"), entry.get("note")))

    def action(self, n, tag: str, kind: str, text: str) -> None:
        lead = self._row(n, tag, "%-14s " % kind)
        self.out.write(textwrap.fill(" ".join(text.split()), max(self.width, len(lead) + 20),
                                     initial_indent=lead,
                                     subsequent_indent=" " * len(lead)) + "\n")


def answered_from(event: dict) -> str:
    """"exact", "semantic" or "model": where an answer came from, by its trace."""
    label, _ = routing_of(event)
    if label == "memory(exact)":
        return "exact"
    if label.startswith("memory(sim"):
        return "semantic"
    return "model"


def reused_sim(event: dict) -> float | None:
    """The similarity of a semantic reuse, from its trace note."""
    label, _ = routing_of(event)
    m = re.match(r"memory\(sim ([0-9.]+)\)", label)
    return float(m.group(1)) if m else None


class Tally:
    """What the command counts itself, so that the summary adds up for a
    person: every question asked is answered from memory, by the model, or
    failed; gateway recalls are counted apart (the engine counts their hits
    as reuse, but not as questions)."""

    def __init__(self):
        self.asked = 0
        self.failed = 0
        self.exact = 0
        self.semantic = 0
        self.model = 0
        self.recalls = 0
        self.recall_hits = 0
        self.corrections = 0

    def answer(self, event: dict) -> None:
        kind = answered_from(event)
        setattr(self, kind, getattr(self, kind) + 1)

    def recall(self, got) -> None:
        self.recalls += 1
        self.recall_hits += got is not None

    @property
    def from_memory(self) -> int:
        return self.exact + self.semantic

    def as_dict(self) -> dict:
        return {"questions": self.asked, "answered_from_memory": self.from_memory,
                "exact": self.exact, "semantic": self.semantic, "model_calls": self.model,
                "failed": self.failed, "gateway_recalls": self.recalls,
                "gateway_recalls_remembered": self.recall_hits,
                "corrections_made": self.corrections}


def print_summary(summary: dict, tally: Tally, out) -> None:
    """The command's counts, then the engine's own counters that a person can
    read without its arithmetic.  The engine's ``calls_avoided_pct`` also
    counts gateway hits, which are no questions; it is in --json."""
    t, s = tally, summary
    w = out.write
    w("\nsummary\n")
    w("  questions asked          %d\n" % t.asked)
    share = ""
    if t.asked:
        share = " (%.1f %%: %d exact, %d semantic)" % (
            100.0 * t.from_memory / t.asked, t.exact, t.semantic)
    w("  answered from memory     %d%s\n" % (t.from_memory, share))
    w("  model calls              %d\n" % t.model)
    if t.failed:
        w("  failed                   %d (no answer from the model server)\n" % t.failed)
    w("  gateway recalls          %d (%d remembered)\n" % (t.recalls, t.recall_hits))
    w("  reviews (near matches)   %d\n" % s.get("reviews", 0))
    w("  escalations              %d\n" % s.get("escalations", 0))
    w("  corrections made         %d (answers served corrected: %d)\n"
      % (t.corrections, s.get("corrections_applied", 0)))
    w("  avg context tokens/call  %.1f\n" % s.get("avg_context_tokens_per_call", 0.0))


def event_json(event: dict) -> dict:
    out = dict(event)
    label, tokens = routing_of(event)
    out["routing"] = label
    out["prompt_tokens"] = tokens
    near = near_match_of(event)
    out["near_match"] = float(near) if near else None
    out["reused_question"] = event.get("reused_question")
    out["reused_sim"] = reused_sim(event)
    return out
