"""What a completion request means to the cache: its scope and its prompt.

The rule that keeps answers apart
---------------------------------
An answer may only be served for a request that would have produced it.  The
upstream's answer depends on the whole conversation and on every request field
that shapes generation (model, temperature, max_tokens, stop, seed, tools,
grammar, ...), not on the last message alone.  So every cacheable request is
split in two:

* the *scope*: a SHA-256 over a canonical JSON form of everything except the
  last turn's text: the endpoint, every request field except the few that
  only change how the answer is delivered (``ANSWER_NEUTRAL``), every earlier
  message in order (role, content, name, tool calls, everything), and the
  last message's own fields other than its content.  Unknown fields are in
  the scope too: a field we do not know may change the answer.
* the *prompt*: the last message's text (chat), or the prompt text
  (``/completion``, ``/v1/completions``).

Each scope has memories of its own (exact and semantic, ``tenants.py``), and
the engine's gateway only ever searches the memories of the request's scope.
Exact reuse therefore needs the same scope and the same normalised prompt;
semantic reuse needs the same scope and a prompt close in embedding space.  A
cosine over embedded text can never prove that two conversations or two sets
of fields are the same; the scope does, because it is compared by its digest
of the exact canonical text.  Two requests that end with the same question
after different histories, or with different fields, land in different scopes
and never see each other's answers, whatever their similarity.

Within a scope the engine's own exact rule applies to the prompt: prompts
that differ only in letter case, full stops, commas or white space share an
answer.  Semantic reuse is limited to prompts that are plain text: a last
message whose content is a list of parts (images, files) puts that content
into the scope itself, byte for byte, and is reused only when it recurs
exactly.

Requests the cache cannot answer faithfully are passed through untouched
("bypass"): several choices (``n`` > 1), log-probabilities, a prompt that is
not a single string.
"""

from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass

from .errors import ApiError

COMPLETION = "/completion"
CHAT = "/v1/chat/completions"
TEXT = "/v1/completions"

#: Request fields that change how an answer is delivered, never what it says.
ANSWER_NEUTRAL = frozenset({"stream", "stream_options", "user", "cache_prompt"})

#: Bumped whenever the canonical form changes, so old scopes are never reused.
SCOPE_VERSION = 1


@dataclass
class Plan:
    """One completion request as the gateway handles it."""

    endpoint: str
    body: dict            # the parsed request
    stream: bool
    cacheable: bool       # False: no lookup, no learning ("bypass")
    scope: str = ""       # hex digest of everything but the prompt
    prompt: str = ""      # the text recalled and learned within the scope
    semantic: bool = False
    words: int = 0        # whitespace-separated words sent to the model, for
                          # the tokens-saved estimate
    model: str = ""

    @property
    def payload(self) -> bytes:
        """The body sent upstream: the parsed body, encoded again, so the upstream
        reads exactly what the scope was formed from (no duplicate members, no
        odd encodings).  Encoded only when the upstream is called."""
        try:
            return json.dumps(self.body, separators=(",", ":")).encode("ascii")
        except RecursionError:
            raise _too_deep() from None


# ----------------------------------------------------------------- parsing

def _reject_constant(name: str):
    raise ValueError("%s is not valid JSON" % name)


def parse_json(raw: bytes):
    """The request body as JSON; NaN and Infinity are not JSON and are refused."""
    try:
        return json.loads(raw, parse_constant=_reject_constant)
    except (ValueError, RecursionError) as e:
        raise ApiError(400, "the request body is not valid JSON: %s" % _first_line(e))


def _first_line(e: BaseException) -> str:
    return str(e).splitlines()[0][:200] if str(e) else type(e).__name__


def _fail(message: str):
    raise ApiError(400, message)


def _is_number(v) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _check_text(v, what: str) -> str:
    if not isinstance(v, str):
        _fail("%s must be a string" % what)
    try:
        v.encode("utf-8")
    except UnicodeEncodeError:
        _fail("%s is not valid Unicode text (a lone surrogate)" % what)
    return v


def _check_optional(body: dict, name: str, test, expected: str) -> None:
    if name in body and body[name] is not None and not test(body[name]):
        _fail("'%s' must be %s" % (name, expected))


def _check_common(body: dict) -> None:
    if "stream" in body and not isinstance(body["stream"], bool):
        _fail("'stream' must be true or false")
    _check_optional(body, "model", lambda v: isinstance(v, str), "a string")
    for name in ("temperature", "top_p", "top_k", "min_p", "presence_penalty",
                 "frequency_penalty", "repeat_penalty"):
        _check_optional(body, name, _is_number, "a number")
    for name in ("max_tokens", "max_completion_tokens", "n_predict", "n", "seed", "n_probs"):
        _check_optional(body, name, lambda v: isinstance(v, int) and not isinstance(v, bool),
                        "an integer")
    _check_optional(body, "stop",
                    lambda v: isinstance(v, str) or (isinstance(v, list)
                                                     and all(isinstance(s, str) for s in v)),
                    "a string or a list of strings")


def _canonical(v):
    # 1 and 1.0 ask the same of the model; every other difference stays.
    if isinstance(v, float) and v.is_integer() and abs(v) < 2 ** 63:
        return int(v)
    if isinstance(v, dict):
        return {k: _canonical(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_canonical(x) for x in v]
    return v


def scope_digest(endpoint: str, fields: dict, history: list, turn: dict) -> str:
    """SHA-256 of the canonical form of everything that is not the prompt."""
    doc = {"v": SCOPE_VERSION, "endpoint": endpoint, "fields": fields,
           "history": history, "turn": turn}
    text = json.dumps(_canonical(doc), sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def _fields(body: dict, prompt_member: str) -> dict:
    return {k: v for k, v in body.items() if k != prompt_member and k not in ANSWER_NEUTRAL}


def _words(text) -> int:
    if isinstance(text, str):
        return len(text.split())
    return len(json.dumps(text, ensure_ascii=False).split())


def _model(body: dict) -> str:
    m = body.get("model")
    return m if isinstance(m, str) else ""


# ----------------------------------------------------------------- the three endpoints

def plan(endpoint: str, body) -> Plan:
    if not isinstance(body, dict):
        _fail("the request body must be a JSON object")
    _check_common(body)
    try:
        return _plan_chat(body) if endpoint == CHAT else _plan_prompt(endpoint, body)
    except RecursionError:
        raise _too_deep() from None


def _too_deep() -> ApiError:
    return ApiError(400, "the request body nests deeper than the recursion depth allows")


def _plan_chat(body: dict) -> Plan:
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        _fail("'messages' must be a non-empty list")
    for i, m in enumerate(messages):
        if not isinstance(m, dict):
            _fail("messages[%d] must be an object" % i)
        if not isinstance(m.get("role"), str):
            _fail("messages[%d].role must be a string" % i)
        c = m.get("content")
        if c is not None and not isinstance(c, (str, list)):
            _fail("messages[%d].content must be a string, a list of parts or null" % i)
        if isinstance(c, str):
            _check_text(c, "messages[%d].content" % i)
    stream = bool(body.get("stream", False))
    p = Plan(CHAT, body, stream, cacheable=_single_answer(body), model=_model(body))
    if not p.cacheable:
        return p
    last = messages[-1]
    content = last.get("content")
    turn = {k: v for k, v in last.items() if k != "content"}
    if isinstance(content, str):
        p.prompt, p.semantic = content, True
    else:
        # Parts (images, files) or null: the content itself joins the scope and
        # the prompt is empty, so only the very same content is ever reused (the
        # engine's normalisation of text, which folds case, must not touch them).
        turn["content"] = content
    p.scope = scope_digest(CHAT, _fields(body, "messages"), messages[:-1], turn)
    p.words = sum(_words(m.get("content") or "") for m in messages)
    return p


def _plan_prompt(endpoint: str, body: dict) -> Plan:
    if "prompt" not in body:
        _fail("'prompt' is required")
    prompt = body["prompt"]
    if not isinstance(prompt, (str, list)):
        _fail("'prompt' must be a string or a list")
    stream = bool(body.get("stream", False))
    p = Plan(endpoint, body, stream, cacheable=_single_answer(body) and isinstance(prompt, str),
             model=_model(body))
    if not p.cacheable:
        return p
    p.prompt = _check_text(prompt, "'prompt'")
    p.semantic = True
    p.scope = scope_digest(endpoint, _fields(body, "prompt"), [], {})
    p.words = _words(prompt)
    return p


def _single_answer(body: dict) -> bool:
    """True when one remembered text can stand for the upstream's answer."""
    if body.get("n") not in (None, 1):
        return False
    if body.get("logprobs") or body.get("top_logprobs") or body.get("echo"):
        return False
    if body.get("n_probs"):
        return False
    if "best_of" in body and body["best_of"] not in (None, 1):
        return False
    return True


# ----------------------------------------------------------------- the document endpoints

def document_request(body) -> tuple[str, str]:
    body = _object(body)
    return (_check_text(body.get("doc_id"), "'doc_id'"), _check_text(body.get("text"), "'text'"))


def ask_request(body) -> tuple[str, str | None, str | None]:
    body = _object(body)
    question = _check_text(body.get("question"), "'question'")
    doc_id = body.get("doc_id")
    context = body.get("context")
    if doc_id is not None:
        _check_text(doc_id, "'doc_id'")
    if context is not None:
        _check_text(context, "'context'")
    return question, doc_id, context


def correction_request(body) -> tuple[str, str, str]:
    body = _object(body)
    original = _check_text(body.get("original_claim"), "'original_claim'")
    corrected = _check_text(body.get("corrected_claim"), "'corrected_claim'")
    scope = body.get("scope", "similar")
    _check_text(scope, "'scope'")
    return original, corrected, scope


def _object(body) -> dict:
    if not isinstance(body, dict):
        _fail("the request body must be a JSON object")
    return body
