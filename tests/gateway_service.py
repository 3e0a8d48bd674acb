"""Runs ``qorvane serve``'s application on loopback for the tests.

    with GatewayService(Settings(upstream=model_server.url)) as gw:
        r = gw.client.post("/v1/chat/completions", json=body)
        r.headers["x-qorvane-cache"]

The service runs in uvicorn on a thread of the test process, on an ephemeral
loopback port, and stops when the block ends.
"""

from __future__ import annotations

import json
import threading
import time

import httpx
import uvicorn

from qorvane.gateway.app import Settings, create_app

__all__ = ["GatewayService", "Settings", "sse_events"]


class GatewayService:
    def __init__(self, settings: Settings):
        self.app = create_app(settings)
        self.gateway = self.app.state.gateway
        config = uvicorn.Config(self.app, host="127.0.0.1", port=0, log_level="warning",
                                lifespan="on", timeout_graceful_shutdown=2)
        self._server = uvicorn.Server(config)
        self._thread: threading.Thread | None = None
        self.url = ""
        self.client: httpx.Client | None = None

    def start(self) -> "GatewayService":
        self._thread = threading.Thread(target=self._server.run, name="gateway", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 10
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the gateway did not start")
            time.sleep(0.005)
        port = self._server.servers[0].sockets[0].getsockname()[1]
        self.url = "http://127.0.0.1:%d" % port
        self.client = httpx.Client(base_url=self.url, timeout=30)
        return self

    def stop(self) -> None:
        if self.client is not None:
            self.client.close()
        self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(10)

    def __enter__(self) -> "GatewayService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def post(self, path: str, body=None, **kw) -> httpx.Response:
        return self.client.post(path, json=body, **kw)

    def metric(self, name: str, **labels) -> float:
        """The value of one series of /metrics (0.0 when absent)."""
        text = self.client.get("/metrics").text
        want = ",".join('%s="%s"' % kv for kv in sorted(labels.items()))
        for line in text.splitlines():
            if line.startswith("#") or " " not in line:
                continue
            series, value = line.rsplit(" ", 1)
            metric, _, rest = series.partition("{")
            got = ",".join(sorted(p for p in rest.rstrip("}").split(",") if p))
            if metric == name and got == want:
                return float(value)
        return 0.0


def sse_events(raw: bytes | str) -> list:
    """The data of each server-sent event, parsed as JSON ("[DONE]" kept as text)."""
    text = raw.decode("utf-8") if isinstance(raw, bytes) else raw
    out = []
    for block in text.replace("\r\n", "\n").split("\n\n"):
        for line in block.split("\n"):
            if line.startswith("data:"):
                data = line[5:].strip()
                out.append(data if data == "[DONE]" else json.loads(data))
    return out
