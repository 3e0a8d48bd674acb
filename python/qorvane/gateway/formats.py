"""The three completion formats: answers from memory, and answers read back.

For each endpoint this module builds a remembered answer in the upstream's
own response shape (whole, or as server-sent events in the upstream's chunk
format), and reads the answer out of an upstream response, whole or
streamed, only when it is one complete, successful answer.
"""

from __future__ import annotations

import json
import os
import random
import re
import time

from .requests import CHAT, COMPLETION, TEXT, Plan

_ids = random.Random()   # seeded from the system's entropy, again in a forked child
os.register_at_fork(after_in_child=_ids.seed)
_PIECE = re.compile(r"\s*\S+|\s+")
_MAX_LINE = 16 * 1024 * 1024   # an SSE line longer than this is not an event we can read


def _pieces(text: str) -> list[str]:
    """The answer cut where the upstream would have sent its tokens (roughly, at words)."""
    return _PIECE.findall(text) or [""]


def _sse(obj) -> bytes:
    return b"data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n\n"


_DONE = b"data: [DONE]\n\n"


def error_event(status: int, message: str, kind: str) -> bytes:
    return _sse({"error": {"code": status, "message": message, "type": kind}})
_NO_USAGE = {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}


def _include_usage(plan: Plan) -> bool:
    opts = plan.body.get("stream_options")
    return isinstance(opts, dict) and bool(opts.get("include_usage"))


# ----------------------------------------------------------------- answers from memory
# A remembered answer cost the upstream nothing: usage and timings are zero.

def _answer_id() -> str:
    # names one answer; nothing is guarded by it, so no system entropy per answer
    return "%024x" % _ids.getrandbits(96)


def hit_json(plan: Plan, answer: str) -> bytes:
    """The remembered answer as the upstream's whole response, encoded."""
    return json.dumps(hit_body(plan, answer), ensure_ascii=False, allow_nan=False,
                      separators=(",", ":")).encode("utf-8")


def hit_body(plan: Plan, answer: str) -> dict:
    now = int(time.time())
    if plan.endpoint == CHAT:
        return {"id": "chatcmpl-qv" + _answer_id(), "object": "chat.completion",
                "created": now, "model": plan.model,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": answer},
                             "finish_reason": "stop"}],
                "usage": dict(_NO_USAGE)}
    if plan.endpoint == TEXT:
        return {"id": "cmpl-qv" + _answer_id(), "object": "text_completion",
                "created": now, "model": plan.model,
                "choices": [{"index": 0, "text": answer, "logprobs": None, "finish_reason": "stop"}],
                "usage": dict(_NO_USAGE)}
    return dict({"content": answer}, **_llama_final(plan, answer))


def _llama_final(plan: Plan, answer: str) -> dict:
    return {"id_slot": -1, "stop": True, "model": plan.model, "tokens_predicted": 0,
            "tokens_evaluated": 0, "generation_settings": {}, "prompt": plan.prompt,
            "has_new_line": "\n" in answer, "truncated": False, "stop_type": "eos",
            "stopped_eos": True, "stopped_word": False, "stopped_limit": False,
            "stopping_word": "", "tokens_cached": 0,
            "timings": {"prompt_n": 0, "prompt_ms": 0.0, "predicted_n": 0, "predicted_ms": 0.0}}


def hit_events(plan: Plan, answer: str) -> list[bytes]:
    """The remembered answer as the upstream would have streamed it."""
    now = int(time.time())
    if plan.endpoint == CHAT:
        head = {"id": "chatcmpl-qv" + _answer_id(), "object": "chat.completion.chunk",
                "created": now, "model": plan.model}
        out = [_sse(dict(head, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""},
                                         "finish_reason": None}]))]
        out += [_sse(dict(head, choices=[{"index": 0, "delta": {"content": p}, "finish_reason": None}]))
                for p in _pieces(answer) if p]
        out.append(_sse(dict(head, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])))
        if _include_usage(plan):
            out.append(_sse(dict(head, choices=[], usage=dict(_NO_USAGE))))
        out.append(_DONE)
        return out
    if plan.endpoint == TEXT:
        head = {"id": "cmpl-qv" + _answer_id(), "object": "text_completion",
                "created": now, "model": plan.model}
        out = [_sse(dict(head, choices=[{"index": 0, "text": p, "logprobs": None, "finish_reason": None}]))
               for p in _pieces(answer) if p]
        out.append(_sse(dict(head, choices=[{"index": 0, "text": "", "logprobs": None,
                                             "finish_reason": "stop"}])))
        if _include_usage(plan):
            out.append(_sse(dict(head, choices=[], usage=dict(_NO_USAGE))))
        out.append(_DONE)
        return out
    out = [_sse({"content": p, "stop": False, "id_slot": -1}) for p in _pieces(answer) if p]
    out.append(_sse(dict({"content": ""}, **_llama_final(plan, answer))))
    return out


# ----------------------------------------------------------------- answers from the upstream

def answer_of(endpoint: str, obj) -> str | None:
    """The text of a whole upstream response, if it is one complete answer."""
    if not isinstance(obj, dict) or "error" in obj:
        return None
    if endpoint == COMPLETION:
        content = obj.get("content")
        if not isinstance(content, str) or obj.get("stop", True) is not True or _cut_short(obj):
            return None
        return content
    choices = obj.get("choices")
    if not isinstance(choices, list) or len(choices) != 1 or not isinstance(choices[0], dict):
        return None
    c = choices[0]
    if c.get("finish_reason") != "stop":
        return None
    if endpoint == CHAT:
        msg = c.get("message")
        if not isinstance(msg, dict) or msg.get("tool_calls") or msg.get("function_call"):
            return None
        content = msg.get("content")
    else:
        content = c.get("text")
    return content if isinstance(content, str) else None


def _cut_short(obj: dict) -> bool:
    return bool(obj.get("stopped_limit") or obj.get("truncated") or obj.get("stop_type") == "limit")


class StreamRecorder:
    """Reads an upstream event stream as it passes through, collecting the answer.

    ``feed`` takes the bytes exactly as they arrive (events may be split
    anywhere); ``answer()`` is the collected text only when the stream said it
    finished normally and nothing in it was beyond one plain answer.
    """

    def __init__(self, endpoint: str):
        self.endpoint = endpoint
        self._buf = bytearray()
        self._parts: list[str] = []
        self.ok = True
        self.finished = False

    def feed(self, data: bytes) -> None:
        if not self.ok:
            return
        self._buf += data
        start = 0
        while True:
            i = self._buf.find(b"\n", start)
            if i < 0:
                break
            line = bytes(self._buf[start:i]).rstrip(b"\r")
            start = i + 1
            if line.startswith(b"data:"):
                self._event(line[5:].strip())
        del self._buf[:start]
        if len(self._buf) > _MAX_LINE:
            self.ok = False
            self._buf.clear()

    def _event(self, payload: bytes) -> None:
        if payload == b"[DONE]":
            return
        try:
            obj = json.loads(payload)
        except ValueError:
            self.ok = False
            return
        if not isinstance(obj, dict) or "error" in obj:
            self.ok = False
            return
        if self.endpoint == COMPLETION:
            content = obj.get("content", "")
            if not isinstance(content, str):
                self.ok = False
                return
            self._parts.append(content)
            if obj.get("stop") is True:
                self.finished = True
                if _cut_short(obj):
                    self.ok = False
            return
        choices = obj.get("choices")
        if not isinstance(choices, list):
            self.ok = False
            return
        for c in choices:
            if not isinstance(c, dict) or c.get("index", 0) != 0:
                self.ok = False
                return
            if self.endpoint == CHAT:
                delta = c.get("delta") or {}
                if not isinstance(delta, dict) or delta.get("tool_calls") or delta.get("function_call"):
                    self.ok = False
                    return
                piece = delta.get("content")
            else:
                piece = c.get("text")
            if isinstance(piece, str):
                self._parts.append(piece)
            elif piece is not None:
                self.ok = False
                return
            reason = c.get("finish_reason")
            if reason is not None:
                self.finished = True
                if reason != "stop":
                    self.ok = False

    def answer(self) -> str | None:
        if self.ok and self.finished:
            return "".join(self._parts)
        return None
