"""The upstream model server, reached through one pooled httpx client."""

from __future__ import annotations

import json
import logging
import os

import httpx

from .errors import ApiError

log = logging.getLogger("qorvane.gateway")

#: An API key the upstream itself wants; never the key a client sent us.
ENV_UPSTREAM_KEY = "QORVANE_UPSTREAM_API_KEY"


class UpstreamFailure(ApiError):
    """The upstream could not give an answer; `outcome` names how."""

    def __init__(self, status: int, message: str, kind: str, outcome: str):
        super().__init__(status, message, kind)
        self.outcome = outcome


def failure(exc: BaseException, url: str) -> UpstreamFailure:
    if isinstance(exc, httpx.TimeoutException):
        return UpstreamFailure(504, "the upstream did not answer in time", "upstream_timeout",
                               "timeout")
    if isinstance(exc, httpx.ConnectError):
        return UpstreamFailure(502, "the upstream cannot be reached", "upstream_unreachable",
                               "unreachable")
    log.warning("upstream %s failed: %s", url, type(exc).__name__)
    return UpstreamFailure(502, "the upstream broke off its answer", "upstream_error", "broken")


def status_failure(status: int) -> UpstreamFailure:
    return UpstreamFailure(502, "the upstream answered with status %d" % status, "upstream_error",
                           "status")


class Upstream:
    def __init__(self, base_url: str, timeout: float):
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        headers = {"Content-Type": "application/json"}
        key = os.environ.get(ENV_UPSTREAM_KEY)
        if key:
            headers["Authorization"] = "Bearer " + key
        self._client = httpx.AsyncClient(
            base_url=self.base_url, headers=headers, timeout=httpx.Timeout(timeout),
            limits=httpx.Limits(max_connections=512, max_keepalive_connections=128))

    async def aclose(self) -> None:
        await self._client.aclose()

    def _request(self, path: str, body: dict) -> httpx.Request:
        # The parsed body, encoded again: the upstream reads exactly what the
        # cache key was formed from (no duplicate members, no odd encodings).
        data = json.dumps(body, separators=(",", ":")).encode("ascii")
        return self._client.build_request("POST", path, content=data)

    async def post(self, path: str, body: dict) -> httpx.Response:
        """The whole response, read; transport failures raise UpstreamFailure."""
        try:
            return await self._client.send(self._request(path, body))
        except httpx.HTTPError as e:
            raise failure(e, self.base_url + path) from None

    async def open_stream(self, path: str, body: dict) -> httpx.Response:
        """The response with its headers read and its body still to come."""
        try:
            return await self._client.send(self._request(path, body), stream=True)
        except httpx.HTTPError as e:
            raise failure(e, self.base_url + path) from None
