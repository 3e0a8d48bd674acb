"""The caching gateway: a Starlette application in front of a model server.

A completion request is answered in this order:

1. The caller's namespace is settled (API key, or X-Qorvane-Namespace).
2. The body is read (up to the size limit) and planned (``requests.py``):
   its scope digest and its prompt, or "bypass" when one remembered text
   cannot stand for the upstream's answer.
3. Unless ``Cache-Control: no-cache``: the namespace's gateway engine recalls
   the prompt in the scope's memories; an exact hit costs no embedding, a
   semantic lookup one.  A hit is answered in the upstream's own shape (or
   replayed as its event stream) and the upstream is not called.
4. Otherwise the request goes upstream, encoded again from the parsed body, and
   the upstream's answer goes back unchanged (streams pass through as they
   arrive).  Only a successful, complete, single answer is then learned,
   and never under ``Cache-Control: no-store``.

Every engine call runs in a worker thread under its namespace's lock
(``tenants.py``); the event loop only parses, routes and relays.
"""

from __future__ import annotations

import contextlib
import json
import logging
import time
from dataclasses import asdict, dataclass, field

import httpx
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from ..memory_cmd import embedding_space
from . import formats
from . import requests as rq
from .errors import ApiError, error_response
from .heap import Freezer
from .keys import KeyRing, bearer
from .memory import Memory
from .metrics import Metrics
from .tenants import DEFAULT_NAMESPACE, Embedder, Recall, Tenant, Tenants, engine_error
from .upstream import Upstream, UpstreamFailure, failure, status_failure

log = logging.getLogger("qorvane.gateway")

CACHE_HEADER = "X-Qorvane-Cache"
NAMESPACE_HEADER = "x-qorvane-namespace"


@dataclass
class Settings:
    upstream: str
    embedding_upstream: str | None = None
    memory: str | None = None
    auth: str | None = None             # key file
    namespaces: list = field(default_factory=list)  # served without --auth (empty: any)
    timeout: float = 600.0              # seconds the upstream may stay silent
    max_body: int = 1 << 20
    threshold: float = 0.92
    max_scopes: int = 4096
    max_namespaces: int = 1024

    def to_json(self) -> str:
        return json.dumps(asdict(self))

    @classmethod
    def from_json(cls, text: str) -> "Settings":
        return cls(**json.loads(text))


class MemoryFailure(ApiError):
    """The memory store failed: the question pipeline cannot answer without it."""

    def __init__(self, exc: BaseException):
        super().__init__(503, "the memory store is unavailable: %s" % exc, "memory_unavailable")


def cache_directives(header: str | None) -> set:
    if not header:
        return set()
    return {p.split("=", 1)[0].strip().lower() for p in header.split(",") if p.strip()}


class Gateway:
    def __init__(self, settings: Settings, serving: bool = False):
        self.settings = settings
        # In a process of its own, the collector's pauses are kept short (heap.py).
        self.heap = Freezer(enabled=serving)
        upstream = settings.upstream.rstrip("/")
        embedder = (settings.embedding_upstream or upstream).rstrip("/")
        self.cfg = {"completion_url": upstream + "/completion",
                    "embedding_url": embedder + "/embedding",
                    "semantic_threshold": float(settings.threshold)}
        memory = Memory(settings.memory)
        if memory.shared:
            memory.space = embedding_space(embedder, self.cfg["embedding_url"])
        self.memory = memory
        self.keys = KeyRing.load(settings.auth) if settings.auth else None
        if self.keys is not None:
            allowed = self.keys.namespaces()
        else:
            allowed = frozenset(settings.namespaces) or None
        self.tenants = Tenants(memory, self.cfg, max_scopes=settings.max_scopes, allowed=allowed,
                               max_namespaces=settings.max_namespaces)
        self.embed = Embedder(self.cfg)
        # Memory held in this process answers in microseconds and never waits:
        # its engine calls run on the event loop, saving two thread hand-offs
        # per request.  A durable store waits on its backend: worker threads.
        self.inline = not memory.shared
        self.metrics = Metrics()
        self.upstream: Upstream | None = None

    # ------------------------------------------------------------ lifecycle
    @contextlib.asynccontextmanager
    async def lifespan(self, app):
        self.upstream = Upstream(self.settings.upstream, self.settings.timeout)
        self.heap.settle()
        try:
            yield
        finally:
            await self.upstream.aclose()
            await run_in_threadpool(self.tenants.close)

    def app(self) -> Starlette:
        routes = [
            Route("/completion", self._endpoint(rq.COMPLETION), methods=["POST"]),
            Route("/v1/chat/completions", self._endpoint(rq.CHAT), methods=["POST"]),
            Route("/v1/completions", self._endpoint(rq.TEXT), methods=["POST"]),
            Route("/v1/documents", self._guarded("/v1/documents", self.documents), methods=["POST"]),
            Route("/v1/ask", self._guarded("/v1/ask", self.ask), methods=["POST"]),
            Route("/v1/corrections", self._guarded("/v1/corrections", self.corrections),
                  methods=["POST"]),
            Route("/health", self.health, methods=["GET"]),
            Route("/metrics", self.render_metrics, methods=["GET"]),
        ]
        handlers = {HTTPException: self._http_error, Exception: self._internal_error}
        app = Starlette(routes=routes, lifespan=self.lifespan, exception_handlers=handlers)
        app.state.gateway = self
        return app

    @staticmethod
    async def _http_error(request, exc: HTTPException):
        return error_response(exc.status_code, str(exc.detail), "invalid_request_error",
                              getattr(exc, "headers", None))

    @staticmethod
    async def _internal_error(request, exc: Exception):
        log.error("internal error on %s: %s", request.url.path, type(exc).__name__, exc_info=exc)
        return error_response(500, "internal error", "internal_error")

    # ------------------------------------------------------------ common steps
    async def tenant_of(self, request: Request) -> Tenant:
        return await self.open_tenant(self.namespace_of(request))

    def namespace_of(self, request: Request) -> str:
        """The namespace the request may use; 400, 401, 403 or 404 otherwise."""
        if self.keys is not None:
            name = self.keys.namespace_for(bearer(request.headers.get("authorization")))
            if name is None:
                raise ApiError(401, "unknown API key", "authentication_error",
                               {"WWW-Authenticate": "Bearer"})
            asked = request.headers.get(NAMESPACE_HEADER)
            if asked is not None and asked != name:
                raise ApiError(403, "this API key does not open namespace %r" % asked[:64],
                               "permission_error")
        else:
            name = request.headers.get(NAMESPACE_HEADER, DEFAULT_NAMESPACE)
            self.tenants.check(name)
        return name

    async def open_tenant(self, name: str) -> Tenant:
        t = self.tenants.peek(name)
        if t is None:
            try:
                t = await run_in_threadpool(self.tenants.open, name)
            except self.memory.errors as e:
                raise MemoryFailure(e)
        return t

    async def _engine(self, fn, *args):
        if not self.inline:
            return await self._threaded(fn, *args)
        try:
            return fn(*args)
        except self.memory.errors as e:
            raise MemoryFailure(e)

    async def _threaded(self, fn, *args):
        try:
            return await run_in_threadpool(fn, *args)
        except self.memory.errors as e:
            raise MemoryFailure(e)

    async def body_of(self, request: Request):
        limit = self.settings.max_body
        declared = request.headers.get("content-length")
        if declared is not None:
            if not declared.isdigit():
                raise ApiError(400, "invalid Content-Length")
            if int(declared) > limit:
                raise ApiError(413, "the request body is over the limit of %d bytes" % limit,
                               "request_too_large")
        chunks, size = [], 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > limit:
                raise ApiError(413, "the request body is over the limit of %d bytes" % limit,
                               "request_too_large")
            chunks.append(chunk)
        return rq.parse_json(b"".join(chunks))

    def _guarded(self, name: str, handler):
        async def endpoint(request: Request):
            try:
                resp = await handler(request)
            except ApiError as e:
                resp = e.response()
            self.metrics.requests.labels(name, str(resp.status_code)).inc()
            return resp
        return endpoint

    # ------------------------------------------------------------ completions
    def _endpoint(self, endpoint: str):
        async def handle(request: Request):
            return await self.complete(endpoint, request)
        return handle

    async def complete(self, endpoint: str, request: Request) -> Response:
        started = time.perf_counter()
        result = None  # cache result once known; it labels errors after a lookup too
        try:
            name = self.namespace_of(request)
            plan = rq.plan(endpoint, await self.body_of(request))
            cc = cache_directives(request.headers.get("cache-control"))
            lookup = plan.cacheable and "no-cache" not in cc
            learn = plan.cacheable and "no-store" not in cc
            vector = tenant = None
            result = "bypass"
            try:
                if lookup or learn:
                    tenant = await self.open_tenant(name)
                if lookup:
                    hit, vector = await self._recall(tenant, plan)
                    if hit.answer is not None:
                        return self._hit(plan, hit, started)
                    result = "miss"
            except MemoryFailure as e:
                # A cache that fails must not stop the answers: straight upstream,
                # nothing learned.
                log.warning("%s; answering from the upstream", e.message)
                self.metrics.memory_errors.inc()
                lookup = learn = False
                result = "bypass"
            if plan.stream:
                return await self._stream_miss(tenant, plan, learn, vector, result, started)
            return await self._miss(tenant, plan, learn, vector, result, started)
        except ApiError as e:
            extra = {CACHE_HEADER: result} if result else None
            resp = e.response(extra)
            self._count(endpoint, resp.status_code, result, started)
            return resp

    def _count(self, endpoint: str, status: int, result: str | None, started: float) -> None:
        self.metrics.answered(endpoint, status, result, time.perf_counter() - started)

    def _embed(self, text: str):
        """The engine's embedding of `text`, or None when the embedding server fails."""
        try:
            return self.embed(text)
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            log.warning("embedding failed (%s); semantic tier skipped", type(e).__name__)
            self.metrics.embedding_errors.inc()
            return None

    async def _embedding(self, text: str):
        return await run_in_threadpool(self._embed, text)

    def _lookup(self, tenant: Tenant, plan: rq.Plan):
        """A whole lookup in one worker thread: exact, then (only when that finds
        nothing) the embedding, fetched outside the tenant's lock, and the search."""
        hit = tenant.recall(plan.scope, plan.prompt, plan.semantic)
        if not hit.needs_vector:
            return hit, None
        vector = self._embed(plan.prompt)
        if vector is None:
            return Recall(), None
        return tenant.recall(plan.scope, plan.prompt, plan.semantic, vector), vector

    async def _recall(self, tenant: Tenant, plan: rq.Plan):
        # One thread hand-off per lookup: a durable store's whole lookup runs in
        # a worker thread; memory of this process is searched on the event loop
        # and only the embedding is fetched in a worker thread.
        if self.inline:
            hit = await self._engine(tenant.recall, plan.scope, plan.prompt, plan.semantic)
            vector = None
            if hit.needs_vector:
                # The search holds the interpreter lock all the same: made on the
                # event loop, it does not wait for the lock behind it.
                vector = await self._embedding(plan.prompt)
                if vector is None:
                    return Recall(), None
                hit = await self._engine(tenant.recall, plan.scope, plan.prompt, plan.semantic,
                                         vector)
        else:
            hit, vector = await self._threaded(self._lookup, tenant, plan)
        if hit.similarity is not None:
            self.metrics.similarity.observe(float(hit.similarity))
        return hit, vector

    async def _learn(self, tenant: Tenant, plan: rq.Plan, answer: str, vector) -> None:
        if plan.semantic and vector is None:
            vector = await self._embedding(plan.prompt)
        try:
            await self._engine(tenant.learn, plan.scope, plan.prompt, answer,
                               vector if plan.semantic else None)
        except MemoryFailure as e:  # the answer is served all the same
            log.warning("could not remember an answer: %s", e.message)
            self.metrics.memory_errors.inc()
            return
        self.metrics.learned.labels(plan.endpoint).inc()
        self.heap.noted()

    def _hit(self, plan: rq.Plan, hit: Recall, started: float) -> Response:
        self.metrics.tokens_saved.inc(plan.words + len(hit.answer.split()))
        headers = {CACHE_HEADER: hit.kind}
        self._count(plan.endpoint, 200, hit.kind, started)
        if plan.stream:
            # The whole replay is at hand: one body holding every event.
            return Response(b"".join(formats.hit_events(plan, hit.answer)),
                            media_type="text/event-stream",
                            headers=dict(headers, **{"Cache-Control": "no-cache"}))
        return Response(formats.hit_json(plan, hit.answer), media_type="application/json",
                        headers=headers)

    async def _call_upstream(self, plan: rq.Plan, stream: bool) -> httpx.Response:
        up = self.upstream
        t0 = time.perf_counter()
        try:
            resp = await (up.open_stream(plan.endpoint, plan.payload) if stream
                          else up.post(plan.endpoint, plan.payload))
        except UpstreamFailure as f:
            self.metrics.upstream.labels(plan.endpoint, f.outcome).inc()
            raise
        self.metrics.upstream_latency.labels(plan.endpoint).observe(time.perf_counter() - t0)
        if resp.status_code >= 500:
            if stream:
                await resp.aclose()
            self.metrics.upstream.labels(plan.endpoint, "status").inc()
            log.warning("upstream %s answered %d", plan.endpoint, resp.status_code)
            raise status_failure(resp.status_code)
        self.metrics.upstream.labels(plan.endpoint, "ok").inc()
        return resp

    async def _miss(self, tenant, plan, learn, vector, result, started) -> Response:
        resp = await self._call_upstream(plan, stream=False)
        body = resp.content
        if learn and resp.status_code == 200:
            try:
                answer = formats.answer_of(plan.endpoint, json.loads(body))
            except ValueError:
                answer = None
            if answer is not None:
                await self._learn(tenant, plan, answer, vector)
        self._count(plan.endpoint, resp.status_code, result, started)
        return Response(body, status_code=resp.status_code,
                        media_type=resp.headers.get("content-type", "application/json"),
                        headers={CACHE_HEADER: result})

    async def _stream_miss(self, tenant, plan, learn, vector, result, started) -> Response:
        resp = await self._call_upstream(plan, stream=True)
        ctype = resp.headers.get("content-type", "text/event-stream")
        if resp.status_code != 200:
            try:
                body = await resp.aread()
            except httpx.HTTPError as e:
                raise failure(e, plan.endpoint)
            finally:
                await resp.aclose()
            self._count(plan.endpoint, resp.status_code, result, started)
            return Response(body, status_code=resp.status_code, media_type=ctype,
                            headers={CACHE_HEADER: result})
        recorder = formats.StreamRecorder(plan.endpoint) if learn else None
        self.metrics.requests.labels(plan.endpoint, "200").inc()
        self.metrics.cache.labels(plan.endpoint, result).inc()

        async def relay():
            # The upstream's bytes go on as they come.  A stream is learned only
            # when the upstream finished it; a client that goes away cancels this
            # generator, the upstream is closed, and nothing is learned.
            complete = False
            try:
                try:
                    async for chunk in resp.aiter_bytes():
                        if recorder is not None:
                            recorder.feed(chunk)
                        yield chunk
                    complete = True
                except httpx.HTTPError as e:
                    # Too late for a status: the error goes down the stream as an
                    # event, and the client sees no end-of-stream marker.
                    f = failure(e, plan.endpoint)
                    self.metrics.upstream.labels(plan.endpoint, f.outcome).inc()
                    yield formats.error_event(f.status, f.message, f.kind)
                finally:
                    await resp.aclose()
                if complete and recorder is not None:
                    answer = recorder.answer()
                    if answer is not None:
                        await self._learn(tenant, plan, answer, vector)
            finally:
                self.metrics.latency.labels(plan.endpoint, result).observe(
                    time.perf_counter() - started)

        return StreamingResponse(relay(), media_type=ctype, headers={CACHE_HEADER: result})

    # ------------------------------------------------------------ documents
    async def documents(self, request: Request) -> Response:
        tenant = await self.tenant_of(request)
        doc_id, text = rq.document_request(await self.body_of(request))
        try:
            n = await run_in_threadpool(tenant.ingest, doc_id, text)
        except self.memory.errors as e:
            raise MemoryFailure(e)
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise engine_error(e)
        return JSONResponse({"doc_id": doc_id, "chunks": n})

    async def ask(self, request: Request) -> Response:
        tenant = await self.tenant_of(request)
        question, doc_id, context = rq.ask_request(await self.body_of(request))
        cc = cache_directives(request.headers.get("cache-control"))
        try:
            record, kind = await run_in_threadpool(tenant.ask, question, doc_id, context,
                                                   "no-cache" in cc, "no-store" in cc)
        except self.memory.errors as e:
            raise MemoryFailure(e)
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise engine_error(e)
        body = json.dumps(record, ensure_ascii=False, default=repr).encode("utf-8")
        return Response(body, media_type="application/json", headers={CACHE_HEADER: kind})

    async def corrections(self, request: Request) -> Response:
        tenant = await self.tenant_of(request)
        original, corrected, scope = rq.correction_request(await self.body_of(request))
        try:
            await run_in_threadpool(tenant.correct, original, corrected, scope)
        except self.memory.errors as e:
            raise MemoryFailure(e)
        return JSONResponse({"original_claim": original, "corrected_claim": corrected,
                             "scope": scope})

    # ------------------------------------------------------------ service
    async def health(self, request: Request) -> Response:
        return JSONResponse({"status": "ok", "upstream": self.settings.upstream.rstrip("/"),
                             "memory": self.memory.describe(), "namespaces": len(self.tenants)})

    async def render_metrics(self, request: Request) -> Response:
        return Response(self.metrics.render(), media_type=Metrics.content_type)


def create_app(settings: Settings, serving: bool = False) -> Starlette:
    """The service's application; `serving`: it runs in a process of its own."""
    return Gateway(settings, serving).app()
