"""What the command accepts from a person: documents (text, not binary, up to
a size) and questions (not empty, up to a length)."""

from __future__ import annotations

import sys
from pathlib import Path

from .errors import CliError

# A document becomes one embedding request per paragraph, made one after
# another: 1 MiB of text is about 300 pages and a few thousand requests.
MAX_DOCUMENT_BYTES = 1024 * 1024
# About 500 tokens: a question, not a document, and within the default batch
# of a llama.cpp-style embedding server.
MAX_QUESTION_CHARS = 2000

# Control bytes that text files do not hold (tab, line feed, form feed,
# carriage return and escape are fine).
_CONTROL = bytes(b for b in range(32) if b not in (9, 10, 12, 13, 27))
_CONTROL_TABLE = bytes.maketrans(b"", b"")


def looks_binary(data: bytes) -> bool:
    """A NUL byte anywhere, or in the first 64 KiB more than 5 % control bytes
    or a quarter undecodable as UTF-8: executables, images, archives, UTF-16.
    Text in a one-byte encoding (a few accented letters) stays text."""
    if b"\0" in data:
        return True
    head = data[:65536]
    if not head:
        return False
    controls = len(head) - len(head.translate(_CONTROL_TABLE, _CONTROL))
    bad = len(head) - len(head.decode("utf-8", "ignore").encode("utf-8"))
    return controls * 20 > len(head) or bad * 4 > len(head)


def warn(text: str) -> None:
    sys.stderr.write("qorvane: warning: %s\n" % text)


def read_document(path: Path) -> str:
    """The text of a document; a CliError when it is too large or not text.

    An empty document gives the empty string (the caller warns and skips it).
    Bytes that are not UTF-8 are replaced, with a warning.
    """
    try:
        size = path.stat().st_size
        if size > MAX_DOCUMENT_BYTES:
            raise CliError("%s is %s bytes; a document may hold at most %s bytes: "
                           "split it into smaller files"
                           % (path, format(size, ","), format(MAX_DOCUMENT_BYTES, ",")))
        data = path.read_bytes()
    except OSError as e:
        raise CliError("cannot read %s: %s" % (path, e.strerror or e))
    if len(data) > MAX_DOCUMENT_BYTES:  # it grew since stat
        raise CliError("%s is larger than %s bytes" % (path, format(MAX_DOCUMENT_BYTES, ",")))
    if looks_binary(data):
        raise CliError("%s is a binary file, not text; give text documents (.md .txt .rst)" % path)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("utf-8", "replace")
        warn("%s is not UTF-8 text; %d undecodable bytes were replaced"
             % (path, text.count("\ufffd")))
        return text


def read_documents(docs: dict[str, Path]) -> dict[str, str]:
    """Name -> text of every document that holds text, warning on empty ones;
    a CliError when none does."""
    texts, empty = {}, []
    for name, path in docs.items():
        text = read_document(path)
        if text.strip():
            texts[name] = text
        else:
            empty.append(path)
    if not texts:
        raise CliError("no text to ask about: %s"
                       % ("the document is empty" if len(docs) == 1 else "every document is empty"))
    for path in empty:
        warn("%s is empty; it is left out" % path)
    return texts


def check_question(text: str, where: str = "the question") -> str:
    """The question without surrounding white space; a CliError when it is
    empty or too long (without echoing a long one back)."""
    q = text.strip()
    if not q:
        raise CliError("%s is empty" % where)
    if len(q) > MAX_QUESTION_CHARS:
        raise CliError("%s is %s characters long; a question may hold at most %s"
                       % (where, format(len(q), ","), format(MAX_QUESTION_CHARS, ",")))
    return q
