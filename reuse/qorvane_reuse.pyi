"""Question answering over documents that avoids the model calls it does not need.

A ReuseEngine ingests documents and answers questions through exact reuse,
semantic reuse (embedding similarity, with a review band just below the
threshold) and only then the model, over a routed context. It applies user
corrections, reports every answer as a meaning event with a trace, and offers
a prompt-only gateway over the same memories. It speaks HTTP and JSON to a
model server with /completion and /embedding endpoints.

The module itself carries no docstrings; this stub is where editors and type
checkers find its help.
"""

import hashlib as hashlib
import json as json
import math as math
import os as os
import urllib as urllib
from collections.abc import Iterable, Mapping, MutableMapping, MutableSequence
from types import ModuleType
from typing import Any, Literal, TypedDict

from typing_extensions import disjoint_base

_SEM_MAX: Any
"""Default capacity of semantic memory: durable_store.SEM_MAX when that
module offers one, else int(os.environ.get("QV_SEM_MAX", "10000")), fixed at
import."""

qv: ModuleType | None
"""The contract module qv_contract, or None when it could not be imported."""

__trace_notes__: Mapping[str, str]
"""The formats of the trace notes the engine writes, by name (read-only;
%-style): "object", "exact", "semantic_hit", "review", "escalate", "top1",
"close", "route", "model", "correction"."""

@disjoint_base
class ReuseConfig:
    """Engine configuration: model-server URLs, n_predict, feature switches and thresholds.

    Keyword arguments only. Each field takes the keyword of the same name when
    given (stored as given, None included), else its default; keywords that
    name no field are ignored. The engine reads the fields at the moment each
    operation needs them, so changes made later take effect at once.
    """

    completion_url: str
    """Completion endpoint (default http://127.0.0.1:8080/completion)."""
    embedding_url: str
    """Embedding endpoint (default http://127.0.0.1:8080/embedding)."""
    n_predict: int
    """Sent as n_predict in every completion request (default 24)."""
    terse: bool
    """Ask for the bare value rather than one short sentence (default True)."""
    use_exact: bool
    """Exact memory on or off (default True)."""
    use_semantic: bool
    """Semantic memory on or off (default True)."""
    use_routing: bool
    """Route a document's context by similarity (default True)."""
    semantic_threshold: float
    """Smallest similarity at which a remembered answer is reused (default 0.92)."""
    review_band: float
    """Width of the band below the threshold in which a near match is sent to the model (default 0.02)."""
    route_top_k: int
    """Largest number of chunks given to the model on a close call (default 2)."""
    margin_hi: float
    """Lead of the best chunk over the second at which it is used alone (default 0.04)."""
    sim_floor: float
    """Best-chunk similarity below which the whole document is used (default 0.35)."""
    accept_conf: int
    """Confidence given to answers from the model (default 80)."""
    def __init__(self, **kw: Any) -> None: ...

def _sha(s: str, /) -> str:
    """SHA-256 of the UTF-8 encoding of s, as 64 lowercase hex digits."""

def _norm(s: str | None, /) -> str:
    """Lower case, full stops and commas to blanks, white space collapsed."""

def _cos(a: Iterable[Any], b: Iterable[Any], /) -> Any:
    """Compensated (Neumaier) dot product of two sequences over their common length."""

@disjoint_base
class _BoundedList(list[Any]):
    """A list that keeps its newest _cap elements after each append."""

    _cap: Any
    def __init__(self, cap: Any) -> None: ...
    def append(self, item: Any, /) -> None:
        """Append item, then drop the oldest elements beyond _cap."""

class _DocumentRecord(TypedDict):
    """docs[doc_id]: the chunks of a document, their embeddings and the text's SHA-256."""

    chunks: list[str]
    emb: list[list[float]]
    hash: str

class _CorrectionRecord(TypedDict):
    """corrections[_norm(original claim)]: the replacement and its reach ("similar", "all" or other)."""

    to: Any
    scope: Any

class _SemanticEntry(TypedDict):
    """An entry of semantic memory."""

    q_emb: list[float]
    question: str
    answer: Any
    doc_id: str | None
    event: None

@disjoint_base
class MemStore:
    """In-memory store: docs, exact, sem (capped at sem_cap) and corrections."""

    docs: dict[Any, _DocumentRecord]
    exact: dict[str, Any]
    sem: _BoundedList
    corrections: dict[str, _CorrectionRecord]
    def __init__(self, sem_cap: Any = ...) -> None: ...
    def record_event(self, key: str, answer: Any, source: str, route: str, path: list[int], is_new: bool) -> None:
        """Hook called for every answer served; the in-memory store ignores it."""

def default_store() -> Any:
    """A DurableStore when durable_store offers one, else a new MemStore()."""

class _TraceEntry(TypedDict):
    """One step of a question's trace: the cell that acted and what it noted."""

    cell: Literal["ObjectCell", "MemoryCell", "RouterCell", "ModelCell", "CorrectionMemoryCell"]
    note: str

class _MeaningEvent(TypedDict):
    """What ask() returns when qv_contract is absent (with it, what qv.meaning_event made)."""

    question: str
    claim: Any
    confidence: Any
    route: Literal["REUSE_VERIFIED", "ACCEPT", "REVIEW"]
    source: Literal["meaning_memory_exact", "meaning_memory_semantic", "model", "correction_memory"]
    provenance: dict[str, str]
    trace: list[_TraceEntry]
    doc_id: Any

class _Counters(TypedDict):
    requests: int
    model_calls: int
    exact_reuse: int
    semantic_reuse: int
    reviews: int
    escalations: int
    corrections_applied: int

class _Stats(_Counters):
    """The engine's counters."""

    context_tokens: int

class _Summary(_Counters):
    """summary(): the counters (but context_tokens) and two derived figures."""

    calls_avoided_pct: float
    avg_context_tokens_per_call: float

@disjoint_base
class ReuseEngine:
    """Answers questions over documents, avoiding the model calls it does not need.

    Holds three ordinary attributes: cfg (a ReuseConfig; a false value given
    means a new default one), store (a false value means default_store()) and
    stats (its own counters). Every failure is a Python exception that reaches
    the caller unchanged: urllib.error.URLError or HTTPError, TimeoutError,
    json.JSONDecodeError from the model server, MemoryError, and whatever an
    override or the store raises.
    """

    cfg: ReuseConfig
    store: Any
    stats: _Stats
    def __init__(self, config: ReuseConfig | None = None, store: Any = None) -> None: ...
    @property
    def docs(self) -> MutableMapping[Any, _DocumentRecord]:
        """The store's document table (live)."""
    @property
    def exact_mem(self) -> MutableMapping[str, Any]:
        """The store's exact memory (live)."""
    @property
    def sem_mem(self) -> MutableSequence[_SemanticEntry]:
        """The store's semantic memory (live)."""
    @property
    def corrections(self) -> MutableMapping[str, _CorrectionRecord]:
        """The store's correction table (live)."""
    def _embed(self, text: str) -> list[float]:
        """Embedding of text from the model server, scaled to unit length."""
    def _call(self, context: str | None, question: str) -> tuple[str, int]:
        """Ask the completion endpoint: (answer, prompt tokens)."""
    def ingest(self, doc_id: Any, text: str) -> int:
        """Split text into chunks, embed each and store the document; returns the chunk count."""
    def _route_context(self, doc_id: Any, q_emb: list[float], trace: list[_TraceEntry]) -> tuple[str, str]:
        """Choose the context the model sees: (context, label)."""
    def _apply_correction(self, claim: Any, trace: list[_TraceEntry]) -> tuple[Any, bool]:
        """(corrected claim, True) or (claim, False)."""
    def correct(self, original_claim: str, corrected_claim: Any, scope: str = "similar") -> None:
        """Store a correction for claims matching original_claim."""
    def _event(
        self,
        question: str,
        claim: Any,
        confidence: Any,
        route: str,
        source: str,
        provenance: dict[str, str],
        trace: list[_TraceEntry],
        doc_id: Any,
    ) -> Any:
        """The meaning event record of an answer."""
    def ask(self, question: str, doc_id: Any = None, context: str | None = None) -> Any:
        """Answer a question, reusing what memory allows; returns the meaning event record (see _MeaningEvent)."""
    def gateway_recall(self, prompt: str) -> Any:
        """The remembered answer for prompt, or None."""
    def gateway_learn(self, prompt: str, answer: Any) -> None:
        """Remember answer for prompt."""
    def summary(self) -> _Summary:
        """The counters and the share of calls avoided, as a new dict."""
