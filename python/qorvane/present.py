"""How answers, progress and the summary look on the terminal and in JSON."""

from __future__ import annotations

import re
import shutil
import textwrap

_MODEL_NOTE = re.compile(r"model answered over (\S+) context \((\d+) prompt tokens\)")
_SEM_NOTE = re.compile(r"semantic match sim ([0-9.]+)")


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



def routing_of(event: dict) -> tuple[str, int | None]:
    """(routing label, prompt tokens) of an answer, from its trace."""
    for entry in event.get("trace") or []:
        if entry.get("cell") == "ModelCell":
            m = _MODEL_NOTE.search(entry.get("note", ""))
            if m:
                return m.group(1), int(m.group(2))
    for entry in event.get("trace") or []:
        if entry.get("cell") == "MemoryCell":
            note = entry.get("note", "")
            m = _SEM_NOTE.search(note)
            if m:
                return "memory(sim %s)" % m.group(1), None
            if note.startswith("exact"):
                return "memory(exact)", None
    return "-", None


_NEAR_NOTE = re.compile(r"semantic near match sim ([0-9.]+)")


def near_match_of(event: dict) -> str | None:
    """The similarity of a near match that was sent back to the model, if any."""
    for entry in event.get("trace") or []:
        m = _NEAR_NOTE.search(entry.get("note", "")) if entry.get("cell") == "MemoryCell" else None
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
        for mark, text in (("Q  ", q), ("A  ", event.get("claim") or "")):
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


def print_summary(summary: dict, out) -> None:
    s = summary
    out.write("\nsummary\n")
    out.write("  questions asked          %d\n" % s.get("requests", 0))
    out.write("  model calls              %d\n" % s.get("model_calls", 0))
    out.write("  exact reuse              %d\n" % s.get("exact_reuse", 0))
    out.write("  semantic reuse           %d\n" % s.get("semantic_reuse", 0))
    out.write("  reviews (near matches)   %d\n" % s.get("reviews", 0))
    out.write("  escalations              %d\n" % s.get("escalations", 0))
    out.write("  corrections applied      %d\n" % s.get("corrections_applied", 0))
    out.write("  calls avoided            %.1f %%\n" % s.get("calls_avoided_pct", 0.0))
    out.write("  avg context tokens/call  %.1f\n" % s.get("avg_context_tokens_per_call", 0.0))


def event_json(event: dict) -> dict:
    out = dict(event)
    label, tokens = routing_of(event)
    out["routing"] = label
    out["prompt_tokens"] = tokens
    near = near_match_of(event)
    out["near_match"] = float(near) if near else None
    return out
