"""Errors the command reports in one line: its own, and the model server's
failures said in words."""

from __future__ import annotations

import errno
import json
import re
import urllib.error


class CliError(Exception):
    """A problem to report in one line, without a traceback (exit status 2)."""


class ModelServerError(CliError):
    """No usable answer from the model server (exit status 1)."""


_POST_URL = re.compile(r"POST (\S+?):? ")
# llama.cpp-style servers answer this when one text holds more tokens than a
# batch of the server takes.
_BATCH_TOO_SMALL = re.compile(r"too large to process|physical batch size", re.I)
_WAITED = re.compile(r"(?:for|after) ([0-9.]+) s\b")
_TAG = re.compile(r"<[^>]*>")
_ONE_LINE_MAX = 300


def _one_line(text: str, limit: int = _ONE_LINE_MAX) -> str:
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def server_message(body: bytes) -> str:
    """The message inside an error body: JSON ``error.message`` (or a bare
    ``error``/``message`` string), else the body's text."""
    text = body.decode("utf-8", "replace").strip()
    try:
        doc = json.loads(text)
    except ValueError:
        if text.startswith("<"):  # an HTML error page, from a proxy say
            text = _TAG.sub(" ", text)
        return _one_line(text)
    if isinstance(doc, dict):
        err = doc.get("error")
        if isinstance(err, dict) and isinstance(err.get("message"), str):
            return _one_line(err["message"])
        for v in (err, doc.get("message"), doc.get("detail")):
            if isinstance(v, str):
                return _one_line(v)
    return _one_line(text)


def _http_body(exc: urllib.error.HTTPError) -> bytes:
    try:
        return exc.read() or b""
    except (OSError, ValueError, AttributeError):
        return b""


def _url_in(exc: BaseException, fallback: str | None) -> str | None:
    for candidate in (getattr(exc, "url", None), getattr(exc, "filename", None)):
        if isinstance(candidate, str) and candidate:
            return candidate
    reason = getattr(exc, "reason", None)
    if isinstance(reason, OSError) and isinstance(reason.filename, str):
        return reason.filename
    m = _POST_URL.search(str(exc))
    return m.group(1) if m else fallback


def is_model_server_error(exc: BaseException) -> bool:
    """Whether `exc` is a failure to get an answer from a model server."""
    return isinstance(exc, (urllib.error.URLError, TimeoutError, ConnectionError))


def describe(exc: BaseException, url: str | None = None, timeout_hint: str = "") -> str:
    """One line in words for a model server failure (`url` when the error does
    not name it)."""
    where = _url_in(exc, url)
    at = " at %s" % where if where else ""
    if isinstance(exc, urllib.error.HTTPError):
        body = _http_body(exc)
        msg = server_message(body) if body else ""
        status = "%d %s" % (exc.code, _one_line(str(exc.reason or "")).split(" (POST ")[0])
        line = "the model server%s answered %s" % (at, status.strip())
        if msg:
            line += ": %s" % msg
        if _BATCH_TOO_SMALL.search(msg):
            line += (" -- a text is longer than the server takes in one batch: start it with "
                     "a larger physical batch (a llama.cpp-style server: -b 2048 -ub 2048), or "
                     "give the document shorter paragraphs (a blank line between them)")
        elif exc.code == 501:
            line += (" -- a llama.cpp-style server answers either completions or pooled "
                     "embeddings: run one of each and give them as --model-url and "
                     "--embedding-url")
        return line
    if isinstance(exc, TimeoutError) or (
            isinstance(exc, urllib.error.URLError) and isinstance(exc.reason, TimeoutError)):
        m = _WAITED.search(str(exc))
        hint = "; ".join(filter(None, ["waited %s s" % m.group(1) if m else "", timeout_hint]))
        return "the model server%s did not answer in time%s" % (at, " (%s)" % hint if hint else "")
    reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
    if isinstance(reason, OSError) and reason.errno == errno.ECONNREFUSED:
        return ("cannot connect to the model server%s: connection refused "
                "(is it running, on that host and port?)" % at)
    if isinstance(reason, OSError) and reason.strerror:
        return "cannot reach the model server%s: %s" % (at, reason.strerror)
    text = str(reason)
    if where:
        text = text.replace("POST %s: " % where, "")
    return "cannot reach the model server%s: %s" % (at, _one_line(text))
