"""``qorvane chat``: questions and commands one line at a time.

With --json every line written to standard output is one JSON object: an
answer record, or an object named after what happened ("corrected",
"learned", "doc", "help", "error", "summary"/"counts"); progress and the
waiting line go to standard error.
"""

from __future__ import annotations

import json
import sys

from .errors import CliError
from .inputs import check_question
from .present import Table, event_json

CHAT_HELP = """commands:
  /correct TEXT          the last answer is wrong; TEXT is the right one
  /learn PROMPT => ANS   remember an answer for a prompt (gateway)
  /recall PROMPT         look a prompt up in memory (gateway)
  /doc NAME|auto         ask about one document, or pick the closest (auto)
  /summary               counters so far
  /quit                  leave (end of input works too)
anything else is a question
"""


class Chat:
    def __init__(self, session, args, out):
        self.s = session
        self.json = args.json
        self.out = out
        self.table = Table(out, args.trace)
        self.last = None
        self.n = 0
        self.summary_shown = False  # the counters have not moved since /summary
        self.failed = False

    # -- output: one JSON object per line, or plain text
    def emit(self, obj: dict, text: str) -> None:
        if self.json:
            self.out.write(json.dumps(obj) + "\n")
        else:
            self.out.write(text if text.endswith("\n") else text + "\n")

    def error(self, text: str, **more) -> None:
        if self.json:
            self.out.write(json.dumps(dict(error=text, **more)) + "\n")
        else:
            self.out.flush()
            sys.stderr.write("qorvane: %s\n" % text)

    def summary(self) -> None:
        if self.json:
            self.out.write(json.dumps(self.s.counts()) + "\n")
        else:
            self.s.print_summary()
        self.summary_shown = True

    # -- one line of input; False to stop
    def line(self, line: str) -> bool:
        line = line.strip()
        if not line:
            return True
        if line.startswith("/"):
            cmd, _, rest = line.partition(" ")
            if cmd in ("/quit", "/exit"):
                return False
            self.command(cmd, rest.strip())
        else:
            self.question(line)
        self.out.flush()
        return True

    def question(self, line: str) -> None:
        try:
            q = check_question(line)
        except CliError as e:
            self.error(str(e))
            return
        self.summary_shown = False
        self.n += 1
        try:
            self.last = self.s.ask(q)
        except CliError as e:
            # The session goes on: the engine keeps what it knew.
            self.failed = True
            self.error(str(e), question=q)
            return
        if self.json:
            self.out.write(json.dumps(event_json(self.last)) + "\n")
        else:
            self.table.event(self.n, self.last)

    def command(self, cmd: str, rest: str) -> None:
        s = self.s
        if cmd == "/help":
            self.emit({"help": CHAT_HELP}, CHAT_HELP)
        elif cmd == "/summary":
            self.summary()
        elif cmd == "/correct":
            if self.last is None or not rest:
                self.error("nothing to correct yet, or no corrected text given")
                return
            try:
                s.correct(self.last["claim"], rest)
            except CliError as e:
                self.error(str(e))
                return
            self.summary_shown = False
            self.emit({"corrected": {"original": self.last["claim"], "to": rest}},
                      "noted: %r -> %r" % (self.last["claim"], rest))
        elif cmd == "/learn":
            prompt, sep, ans = rest.partition("=>")
            if not sep or not prompt.strip():
                self.error("usage: /learn PROMPT => ANSWER")
                return
            if self.call(s.learn, prompt.strip(), ans.strip()) is False:
                return
            self.summary_shown = False
            self.emit({"learned": {"prompt": prompt.strip(), "answer": ans.strip()}}, "learned")
        elif cmd == "/recall":
            if not rest:
                self.error("usage: /recall PROMPT")
                return
            got = self.call(s.recall, rest)
            if got is not False:
                self.summary_shown = False
                self.emit({"prompt": rest, "answer": got},
                          "(no remembered answer)" if got is None else got)
        elif cmd == "/doc":
            if rest == "auto":
                s.doc = None
            elif rest in s.docs:
                s.doc = rest
            else:
                self.error("unknown document %r; known: %s" % (rest, ", ".join(s.docs)),
                           documents=list(s.docs))
                return
            self.emit({"doc": s.doc}, "asking about %s" % (s.doc or "the closest document"))
        else:
            self.error("unknown command %s; /help lists them" % cmd)

    def call(self, fn, *a):
        """fn(*a); False after a model server failure, which is reported."""
        try:
            return fn(*a)
        except CliError as e:
            self.failed = True
            self.error(str(e))
            return False


def run_chat(session, args, out) -> int:
    chat = Chat(session, args, out)
    interactive = sys.stdin.isatty()
    if not args.json:
        out.write("documents: %s\n" % ", ".join(session.docs))
        out.write("type a question, /help for commands\n")
    while True:
        if interactive:
            # The prompt goes where the answers do not, with --json.
            prompt_to = sys.stderr if args.json else out
            prompt_to.write("> ")
            prompt_to.flush()
        line = sys.stdin.readline()
        if not line or not chat.line(line):
            break
    if not chat.summary_shown:
        chat.summary()
    return 1 if chat.failed else 0
