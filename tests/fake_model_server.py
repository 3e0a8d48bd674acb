"""A scriptable stand-in for the local language-model server.

The engine talks to two endpoints over HTTP with JSON bodies:

* ``POST /embedding``  body ``{"content": "search_query: <text>"}``
* ``POST /completion`` body ``{"prompt": ..., "n_predict": ..., ...}``

This module answers both deterministically, records every request byte for
byte, and lets a test switch the response shape or inject faults.  It uses
the standard library only and listens on 127.0.0.1 (an ephemeral port unless
told otherwise).

In the test suite use the ``model_server`` fixture from ``conftest.py``; it
hands out a running ``FakeModelServer`` that has been ``reset()`` for the test::

    def test_exact_reuse(model_server):
        model_server.answers["capital of France"] = "  Paris \\n"
        eng = qorvane_reuse.ReuseEngine(model_server.config(use_semantic=False))
        eng.ask("What is the capital of France?", context="...")
        eng.ask("what is the capital of france", context="...")
        assert len(model_server.requests_for("/completion")) == 1

Embeddings
    Computed vectors hash word unigrams and character 3-grams of the text
    (the "search_query: " prefix removed, case and punctuation ignored) into
    ``dim`` buckets (64 by default) and are scaled to Euclidean length
    ``scale`` (3.0), so the client's normalisation is always exercised.
    Texts that share words come out similar.  The empty text gives the zero
    vector.  ``vectors`` overrides them, sent exactly as given::

        model_server.vectors["q1"] = [1.0, 0.0]          # keyed by text ...
        model_server.vectors["search_query: q2"] = [3, 4]  # ... or full content
        model_server.vector_for("some text")              # what would be sent

    ``embed_shape`` picks the response layout (``V`` is the vector):

        "object"         {"embedding": V}                      (default)
        "object_nested"  {"embedding": [V]}
        "array"          [{"index": 0, "embedding": [V]}]
        "array_flat"     [{"index": 0, "embedding": V}]
        "bare"           V
        "bare_nested"    [V]

    ``embed_strings = True`` writes every element as a decimal string,
    ``"mixed"`` alternates strings and numbers.

    ``embed_per_token = True`` answers as a llama.cpp-style server does
    without pooling: ``[{"index": 0, "embedding": [V1, V2, ...]}]``, one
    vector per word of the whole content (prefix included), each the
    computed vector of that word alone.

Completions
    The answer comes from ``answers``: a key equal to the question (the user
    turn of the prompt) or to the whole prompt wins, else the longest key
    found anywhere in the prompt.  A ``str`` value is sent as "content"; a
    ``dict`` value is merged into the response like ``completion_override``.
    Without a match the content is ``default_answer(prompt)``, i.e.
    " answer-<8 hex digits>\\n" with white space around it.
    "tokens_evaluated" and "timings"["prompt_n"] both hold
    ``token_count(prompt)``, the number of white-space separated pieces.

    ``completion_override`` (and ``embedding_override``) is either a dict
    merged into the top level of the response (a value of ``OMIT`` deletes
    the member), or a callable ``f(request_json)`` returning a JSON value,
    raw ``bytes`` to send as they are, or None for the usual response::

        model_server.completion_override = {"tokens_evaluated": OMIT,
                                            "timings": {"prompt_n": 12}}
        model_server.completion_override = {"tokens_evaluated": None}
        model_server.completion_override = lambda req: b"not json"

Faults
    ``fail(path=None, ...)`` adds a rule; the first rule that matches a
    request decides.  ``path`` is "/embedding", "/completion" or None for
    both.  ``after=k`` lets the first k matching requests through, ``times=n``
    limits the rule to n requests.  Shorthands::

        model_server.set_status(500, path="/completion")   # error body
        model_server.set_status(404, body=b"gone")
        model_server.set_raw_body(b'{"embedding": [1,', path="/embedding")
        model_server.set_delay(60)           # answer after 60 s or release()
        model_server.set_reset()             # Content-Length lies, then close
        model_server.set_reset(mode="no_response")  # close before any reply
        model_server.set_huge(8)             # normal answer padded to 8 MiB
        model_server.set_content_length("{n}", "7")  # these Content-Length lines
        model_server.set_status(501, body=error_body(501, "no completions here",
                                                     "not_supported_error"))
        model_server.fail("/embedding", status=500, after=2, times=1)
        refused_url()                        # base URL of a closed port

    A delayed request is woken by ``release()``, ``reset()`` or ``stop()``
    and then answers as usual, so tests never depend on the clock::

        model_server.set_delay(600, path="/completion")
        t = threading.Thread(target=eng.ask, args=("q",)); t.start()
        assert model_server.wait_for_held(1)   # the completion is now held
        ...                                    # the engine call is blocked
        model_server.release(); t.join()

Requests
    ``requests`` is a snapshot list of ``Request(method, path, headers, body,
    json)``: headers as a dict in the case the client sent, the raw body
    bytes and the parsed body (None when it is not JSON).
    ``clear_requests()`` empties it, ``requests_for(path)`` filters it.

Run it by hand (or from a benchmark)::

    python tests/fake_model_server.py --port 8080 [--dim 64] [--delay 0.05]

It prints "listening on http://127.0.0.1:PORT" once ready and serves until
interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import http.server
import json
import math
import re
import signal
import socket
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import urlsplit

__all__ = [
    "EMBED_SHAPES",
    "OMIT",
    "QUERY_PREFIX",
    "FakeModelServer",
    "Request",
    "default_answer",
    "error_body",
    "refused_url",
    "token_count",
]

QUERY_PREFIX = "search_query: "

EMBED_SHAPES = ("object", "object_nested", "array", "array_flat", "bare", "bare_nested")

# Markers around the user turn of the prompt the engine builds; used to pick
# the question out of the prompt for the answer table.
_USER_OPEN = "<|start_header_id|>user<|end_header_id|>\n\n"
_USER_CLOSE = "<|eot_id|>"

_WORD = re.compile(r"\w+", re.UNICODE)
_MIB = 1024 * 1024


class _Omit:
    def __repr__(self) -> str:
        return "OMIT"


#: Value in an override dict that removes the member from the response.
OMIT = _Omit()


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    json: Any = None

    @property
    def content(self) -> str | None:
        """The "content" member of an embedding request, if any."""
        return self.json.get("content") if isinstance(self.json, dict) else None

    @property
    def prompt(self) -> str | None:
        """The "prompt" member of a completion request, if any."""
        return self.json.get("prompt") if isinstance(self.json, dict) else None


@dataclass
class _Rule:
    path: str | None
    status: int | None = None
    body: Any = None
    raw_body: bytes | None = None
    delay: float | None = None
    reset: str | None = None
    huge_mib: float | None = None
    after: int = 0
    times: int | None = None
    seen: int = 0
    used: int = 0
    content_length: tuple | None = None

    def take(self, path: str) -> bool:
        """Count a request on `path`; true when this rule handles it."""
        if self.path is not None and self.path != path:
            return False
        self.seen += 1
        if self.seen <= self.after:
            return False
        if self.times is not None and self.used >= self.times:
            return False
        self.used += 1
        return True


# ----------------------------------------------------------------- helpers


def _strip_prefix(content: str) -> str:
    return content[len(QUERY_PREFIX):] if content.startswith(QUERY_PREFIX) else content


def _bucket(tag: str, feature: str, dim: int) -> tuple[int, float]:
    d = hashlib.sha256(f"{tag}\x00{feature}".encode("utf-8")).digest()
    return int.from_bytes(d[:4], "little") % dim, (1.0 if d[4] & 1 else -1.0)


def hashed_vector(text: str, dim: int = 64, scale: float = 3.0) -> list[float]:
    """Deterministic embedding of `text` (prefix already removed).

    Words weigh 1.0 and character 3-grams of the lower-cased word sequence
    0.5 each; the result has length `scale`, or is all zeros when the text
    holds no word characters.
    """
    vec = [0.0] * dim
    words = _WORD.findall(text.lower())
    for w in words:
        i, s = _bucket("w", w, dim)
        vec[i] += s
    joined = " " + " ".join(words) + " "
    if words:
        for k in range(len(joined) - 2):
            i, s = _bucket("c", joined[k:k + 3], dim)
            vec[i] += 0.5 * s
    norm = math.sqrt(sum(x * x for x in vec))
    if norm == 0.0:
        return vec
    return [x * scale / norm for x in vec]


def token_count(prompt: str) -> int:
    """The prompt token count reported for `prompt`."""
    return len(prompt.split())


def default_answer(prompt: str) -> str:
    """The content sent when no entry of the answer table matches."""
    h = hashlib.sha256(prompt.encode("utf-8")).hexdigest()[:8]
    return f" answer-{h}\n"


def question_of(prompt: str) -> str:
    """The user turn of a prompt, or the prompt itself when it has none."""
    start = prompt.rfind(_USER_OPEN)
    if start < 0:
        return prompt
    start += len(_USER_OPEN)
    end = prompt.find(_USER_CLOSE, start)
    return prompt[start:] if end < 0 else prompt[start:end]


def refused_url() -> str:
    """Base URL of a loopback port that nothing listens on."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    finally:
        s.close()
    return f"http://127.0.0.1:{port}"


def _merge(resp: Any, override: dict) -> Any:
    if not isinstance(resp, dict):
        return resp
    out = dict(resp)
    for k, v in override.items():
        if v is OMIT:
            out.pop(k, None)
        else:
            out[k] = v
    return out


def _stringify(vec: list, mode: Any) -> list:
    if not mode:
        return list(vec)
    if mode == "mixed":
        return [repr(float(x)) if i % 2 == 0 else x for i, x in enumerate(vec)]
    return [repr(float(x)) for x in vec]


def _shape(vec: list, shape: str) -> Any:
    if shape == "object":
        return {"embedding": vec}
    if shape == "object_nested":
        return {"embedding": [vec]}
    if shape == "array":
        return [{"index": 0, "embedding": [vec]}]
    if shape == "array_flat":
        return [{"index": 0, "embedding": vec}]
    if shape == "bare":
        return vec
    if shape == "bare_nested":
        return [vec]
    raise ValueError(f"unknown embedding shape {shape!r}")


def error_body(status: int, message: str | None = None, kind: str = "server_error") -> dict:
    """An error body as llama.cpp-style servers send it."""
    return {"error": {"code": status, "message": message or f"simulated failure {status}",
                      "type": kind}}


# ------------------------------------------------------------------ server


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    owner: "FakeModelServer"

    def handle_error(self, request, client_address):  # noqa: D401
        # Clients that hang up early (time-outs, huge bodies) are expected.
        self.owner._note_error(sys.exc_info()[1])


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeModelServer/1"
    sys_version = ""

    def log_message(self, format, *args):  # keep test output clean
        pass

    # -- request body
    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline(65537)
            return b"".join(parts)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_POST(self):
        self._serve("POST")

    def do_GET(self):
        self._serve("GET")

    def _serve(self, method: str):
        owner: FakeModelServer = self.server.owner
        body = self._read_body()
        try:
            parsed = json.loads(body.decode("utf-8")) if body else None
        except (ValueError, UnicodeDecodeError):
            parsed = None
        path = urlsplit(self.path).path
        owner._record(Request(method, self.path, dict(self.headers.items()), body, parsed))

        rule, wake = owner._match(path)
        if rule is not None and rule.delay:
            owner._hold(+1)
            try:
                wake.wait(rule.delay)
            finally:
                owner._hold(-1)

        if rule is not None and rule.reset == "no_response":
            self._hang_up()
            return

        if rule is not None and rule.status is not None and rule.raw_body is None:
            b = rule.body if rule.body is not None else error_body(rule.status)
            self._send(rule.status, b)
            return
        if rule is not None and rule.raw_body is not None:
            self._send(rule.status or 200, rule.raw_body, reset=rule.reset)
            return

        if method != "POST" or path not in ("/embedding", "/completion"):
            self._send(404, {"error": {"code": 404, "message": "File Not Found",
                                       "type": "not_found_error"}})
            return
        if not isinstance(parsed, dict):
            self._send(400, {"error": {"code": 400, "message": "invalid request body",
                                       "type": "invalid_request_error"}})
            return

        resp = owner._embedding(parsed) if path == "/embedding" else owner._completion(parsed)
        huge = rule.huge_mib if rule is not None else None
        self._send(200, resp, reset=rule.reset if rule else None, huge_mib=huge,
                   content_length=rule.content_length if rule else None)

    # -- response
    def _send(self, status: int, payload: Any, reset: str | None = None,
              huge_mib: float | None = None, content_length: tuple | None = None):
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            if huge_mib:
                pad = int(huge_mib * _MIB)
                if isinstance(payload, dict):
                    payload = dict(payload, padding="x" * pad)
                    data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
                else:
                    data = b" " * pad + json.dumps(payload, ensure_ascii=False).encode("utf-8")
            else:
                data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        if reset:
            # Promise more than is sent, send half, hang up.
            self.send_header("Content-Length", str(len(data) + 1024))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self._hang_up()
            return
        for value in content_length or ("{n}",):
            self.send_header("Content-Length", value.format(n=len(data)))
        self.end_headers()
        view = memoryview(data)
        for off in range(0, len(data), _MIB):
            self.wfile.write(view[off:off + _MIB])
        self.wfile.flush()

    def _hang_up(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class FakeModelServer:
    """The fake model server; see the module docstring."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, dim: int = 64,
                 scale: float = 3.0):
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._default_dim = dim
        self._default_scale = scale
        self._httpd = _HTTPServer((host, port), _Handler)
        self._httpd.owner = self
        self._thread: threading.Thread | None = None
        self._requests: list[Request] = []
        self._errors: list[BaseException] = []
        self._rules: list[_Rule] = []
        self._wake = threading.Event()
        self._held = 0
        self.reset()

    # -- lifecycle
    def start(self) -> "FakeModelServer":
        if self._thread is None:
            self._thread = threading.Thread(target=self._httpd.serve_forever,
                                            kwargs={"poll_interval": 0.05},
                                            name="fake-model-server", daemon=True)
            self._thread.start()
        return self

    def stop(self) -> None:
        self.release()
        if self._thread is not None:
            self._httpd.shutdown()
            self._thread.join()
            self._thread = None
        self._httpd.server_close()

    def __enter__(self) -> "FakeModelServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def reset(self) -> None:
        """Back to defaults: no tables, no overrides, no faults, no requests."""
        with self._lock:
            self.vectors: dict[str, list] = {}
            self.answers: dict[str, Any] = {}
            self._embed_shape = "object"
            self.embed_strings: Any = False
            self.embed_per_token = False
            self.dim = self._default_dim
            self.scale = self._default_scale
            self.completion_override: dict | Callable | None = None
            self.embedding_override: dict | Callable | None = None
            self._rules = []
            self._requests = []
            self._errors = []
            self.release()

    def release(self) -> None:
        """Wake every request currently held by a delay."""
        with self._lock:
            self._wake.set()
            self._wake = threading.Event()

    # -- addresses
    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{self._httpd.server_address[0]}:{self.port}"

    @property
    def completion_url(self) -> str:
        return self.url + "/completion"

    @property
    def embedding_url(self) -> str:
        return self.url + "/embedding"

    def config(self, **kw):
        """A ``qorvane_reuse.ReuseConfig`` aimed at this server; `kw` as for it."""
        import qorvane_reuse

        kw.setdefault("completion_url", self.completion_url)
        kw.setdefault("embedding_url", self.embedding_url)
        return qorvane_reuse.ReuseConfig(**kw)

    def engine(self, store=None, **kw):
        """A ``qorvane_reuse.ReuseEngine`` using ``config(**kw)``."""
        import qorvane_reuse

        return qorvane_reuse.ReuseEngine(self.config(**kw), store)

    # -- settings
    @property
    def embed_shape(self) -> str:
        return self._embed_shape

    @embed_shape.setter
    def embed_shape(self, shape: str) -> None:
        if shape not in EMBED_SHAPES:
            raise ValueError(f"embed_shape must be one of {EMBED_SHAPES}, not {shape!r}")
        with self._lock:
            self._embed_shape = shape

    def fail(self, path: str | None = None, *, status: int | None = None,
             body: Any = None, raw_body: bytes | None = None,
             delay: float | None = None, reset: bool | str | None = None,
             huge_mib: float | None = None, after: int = 0,
             times: int | None = None, content_length: tuple | None = None) -> None:
        """Add a fault rule (see the module docstring)."""
        if path is not None and not path.startswith("/"):
            path = "/" + path
        if reset is True:
            reset = "mid_body"
        if reset not in (None, False, "mid_body", "no_response"):
            raise ValueError(f"unknown reset mode {reset!r}")
        if isinstance(raw_body, str):
            raw_body = raw_body.encode("utf-8")
        with self._lock:
            self._rules.append(_Rule(path, status, body, raw_body, delay, reset or None,
                                     huge_mib, after, times, content_length=content_length))

    def set_status(self, status: int, body: Any = None, path: str | None = None, **kw):
        """Answer with `status`; `body` as bytes, str or JSON value (default: an error object)."""
        self.fail(path, status=status, body=body, **kw)

    def set_raw_body(self, raw: bytes | str, path: str | None = None, status: int = 200, **kw):
        """Send exactly these bytes as the response body."""
        self.fail(path, raw_body=raw, status=status, **kw)

    def set_delay(self, seconds: float, path: str | None = None, **kw):
        """Hold requests for `seconds` (or until release()), then answer as usual."""
        self.fail(path, delay=seconds, **kw)

    def set_reset(self, path: str | None = None, mode: str = "mid_body", **kw):
        """Break the connection: mid-body (short body) or before any response."""
        self.fail(path, reset=mode, **kw)

    def set_huge(self, mib: float, path: str | None = None, **kw):
        """Pad the normal response to about `mib` MiB (still valid JSON)."""
        self.fail(path, huge_mib=mib, **kw)

    def set_content_length(self, *values: str, path: str | None = None, **kw):
        """Send these Content-Length lines with the normal answer ("{n}": its true length)."""
        self.fail(path, content_length=values, **kw)

    def clear_faults(self) -> None:
        with self._lock:
            self._rules = []

    # -- records
    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    def requests_for(self, path: str) -> list[Request]:
        return [r for r in self.requests if urlsplit(r.path).path == path]

    def clear_requests(self) -> None:
        with self._lock:
            self._requests = []

    def wait_for_requests(self, count: int, timeout: float = 30.0) -> bool:
        """Block until at least `count` requests have been recorded."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self._requests) >= count, timeout)

    @property
    def held(self) -> int:
        """Number of requests currently held by a delay."""
        with self._lock:
            return self._held

    def wait_for_held(self, count: int = 1, timeout: float = 30.0) -> bool:
        """Block until at least `count` requests are being held by a delay."""
        with self._cond:
            return self._cond.wait_for(lambda: self._held >= count, timeout)

    @property
    def errors(self) -> list[BaseException]:
        """Exceptions swallowed while serving (mostly clients hanging up)."""
        with self._lock:
            return list(self._errors)

    # -- answers
    def vector_for(self, text: str) -> list:
        """The vector sent for the embedding of `text` (before any prefix)."""
        return self._vector(QUERY_PREFIX + text)

    def answer_for(self, prompt: str) -> str:
        """The "content" sent for `prompt` (unless an override changes it)."""
        resp = self._completion({"prompt": prompt})
        return resp.get("content") if isinstance(resp, dict) else resp

    def _vector(self, content: str) -> list:
        with self._lock:
            table = dict(self.vectors)
            dim, scale = self.dim, self.scale
        stripped = _strip_prefix(content)
        if stripped in table:
            return list(table[stripped])
        if content in table:
            return list(table[content])
        return hashed_vector(stripped, dim, scale)

    def _embedding(self, req: dict) -> Any:
        with self._lock:
            override = self.embedding_override
            shape, strings = self._embed_shape, self.embed_strings
        if callable(override):
            out = override(req)
            if out is not None:
                return out
            override = None
        content = req.get("content")
        content = content if isinstance(content, str) else ""
        if self.embed_per_token:
            with self._lock:
                dim, scale = self.dim, self.scale
            words = _WORD.findall(content) or [""]
            return [{"index": 0, "embedding": [hashed_vector(w, dim, scale) for w in words]}]
        vec = self._vector(content)
        resp = _shape(_stringify(vec, strings), shape)
        return _merge(resp, override) if override else resp

    def _completion(self, req: dict) -> Any:
        with self._lock:
            override = self.completion_override
            table = dict(self.answers)
        if callable(override):
            out = override(req)
            if out is not None:
                return out
            override = None
        prompt = req.get("prompt")
        prompt = prompt if isinstance(prompt, str) else ""
        n = token_count(prompt)
        hit = self._lookup(table, prompt)
        extra = None
        if hit is None:
            content = default_answer(prompt)
        elif isinstance(hit, dict):
            content, extra = default_answer(prompt), hit
        else:
            content = hit
        predicted = max(1, len(str(content).split()))
        resp = {
            "content": content,
            "stop": True,
            "tokens_predicted": predicted,
            "tokens_evaluated": n,
            "truncated": False,
            "generation_settings": {k: req[k] for k in
                                    ("n_predict", "temperature", "top_p", "seed")
                                    if k in req},
            "timings": {"prompt_n": n, "prompt_ms": float(n), "predicted_n": predicted,
                        "predicted_ms": float(predicted)},
        }
        if extra:
            resp = _merge(resp, extra)
        return _merge(resp, override) if override else resp

    @staticmethod
    def _lookup(table: dict, prompt: str) -> Any:
        if not table:
            return None
        q = question_of(prompt)
        if q in table:
            return table[q]
        if prompt in table:
            return table[prompt]
        for key in sorted((k for k in table if k and k in prompt), key=lambda k: (-len(k), k)):
            return table[key]
        return None

    # -- called from handler threads
    def _record(self, req: Request) -> None:
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()

    def _match(self, path: str) -> tuple[_Rule | None, threading.Event]:
        with self._lock:
            wake = self._wake
            for rule in self._rules:
                if rule.take(path):
                    return rule, wake
            return None, wake

    def _hold(self, step: int) -> None:
        with self._cond:
            self._held += step
            self._cond.notify_all()

    def _note_error(self, exc: BaseException | None) -> None:
        with self._lock:
            if exc is not None:
                self._errors.append(exc)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Deterministic local model server for tests and benchmarks.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080, help="0 picks a free port")
    ap.add_argument("--dim", type=int, default=64, help="embedding dimension")
    ap.add_argument("--scale", type=float, default=3.0, help="length of computed vectors")
    ap.add_argument("--delay", type=float, default=0.0,
                    help="seconds to hold each completion (simulated model latency)")
    ap.add_argument("--embed-shape", choices=EMBED_SHAPES, default="object")
    args = ap.parse_args(argv)

    srv = FakeModelServer(args.host, args.port, dim=args.dim, scale=args.scale)
    srv.embed_shape = args.embed_shape
    if args.delay > 0:
        srv.set_delay(args.delay, path="/completion")
    # A long-running server must not keep every request in memory.
    srv._record = lambda req: None  # type: ignore[method-assign]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv.start()
    print(f"listening on {srv.url}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
