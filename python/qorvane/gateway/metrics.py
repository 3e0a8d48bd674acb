"""The service's Prometheus metrics.

Each service has a registry of its own, so several in one process (the
tests) keep separate counts.  With several worker processes the counts are
kept in files (prometheus_client's multiprocess mode) and /metrics adds up
every worker's.
"""

from __future__ import annotations

import os

from prometheus_client import (CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Histogram,
                               disable_created_metrics, generate_latest)

MULTIPROC_ENV = "PROMETHEUS_MULTIPROC_DIR"

# The "_created" series double the output and say nothing a scrape needs.
disable_created_metrics()

LATENCY_BUCKETS = (0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0,
                   5.0, 10.0, 30.0, 60.0, 120.0)
SIMILARITY_BUCKETS = (-0.5, 0.0, 0.25, 0.5, 0.6, 0.7, 0.8, 0.85, 0.88, 0.9, 0.92, 0.94, 0.96,
                      0.98, 0.99, 1.0)


class Metrics:
    content_type = CONTENT_TYPE_LATEST

    def __init__(self):
        self.multiprocess = bool(os.environ.get(MULTIPROC_ENV))
        self.registry = CollectorRegistry()
        reg = None if self.multiprocess else self.registry
        self.requests = Counter(
            "qorvane_gateway_requests", "Requests answered, by endpoint and status code.",
            ["endpoint", "status"], registry=reg)
        self.cache = Counter(
            "qorvane_gateway_cache", "Completion answers by how the cache served them "
            "(exact, semantic, miss, bypass).", ["endpoint", "result"], registry=reg)
        self.upstream = Counter(
            "qorvane_gateway_upstream_calls", "Calls to the upstream model server, by outcome "
            "(ok, status, unreachable, timeout, broken).", ["endpoint", "outcome"], registry=reg)
        self.learned = Counter(
            "qorvane_gateway_learned", "Upstream answers remembered.", ["endpoint"], registry=reg)
        self.tokens_saved = Counter(
            "qorvane_gateway_tokens_saved", "Words of prompt and answer that hits kept from the "
            "upstream: an estimate of its tokens (its tokenizer is not known here).",
            registry=reg)
        self.embedding_errors = Counter(
            "qorvane_gateway_embedding_errors", "Embedding requests that failed; the semantic "
            "tier was skipped for those requests.", registry=reg)
        self.memory_errors = Counter(
            "qorvane_gateway_memory_errors", "Memory store failures; those requests went "
            "straight upstream and nothing was learned.", registry=reg)
        self.latency = Histogram(
            "qorvane_gateway_request_seconds", "Time to answer a completion request, by cache "
            "result (for streams: until the last event).", ["endpoint", "result"],
            buckets=LATENCY_BUCKETS, registry=reg)
        self.upstream_latency = Histogram(
            "qorvane_gateway_upstream_seconds", "Time the upstream took to answer (to its "
            "headers, for streams).", ["endpoint"], buckets=LATENCY_BUCKETS, registry=reg)
        self.similarity = Histogram(
            "qorvane_gateway_best_similarity", "Best similarity found by each semantic lookup, "
            "hit or not.", buckets=SIMILARITY_BUCKETS, registry=reg)
        self._children: dict = {}

    def answered(self, endpoint: str, status: int, result: str | None, seconds: float) -> None:
        """One completion answered: its status, its cache result and its time."""
        key = (endpoint, status, result)
        c = self._children.get(key)
        if c is None:
            # labels() takes a lock and builds a key each time: done once per series
            c = (self.requests.labels(endpoint, str(status)),
                 None if result is None else self.cache.labels(endpoint, result),
                 None if result is None else self.latency.labels(endpoint, result))
            self._children[key] = c
        c[0].inc()
        if c[1] is not None:
            c[1].inc()
            c[2].observe(seconds)

    def render(self) -> bytes:
        if self.multiprocess:
            from prometheus_client import multiprocess

            reg = CollectorRegistry()
            multiprocess.MultiProcessCollector(reg)
            return generate_latest(reg)
        return generate_latest(self.registry)
