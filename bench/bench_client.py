"""Cost of one embedding request made by the engine's model-server client.

Starts the fake model server (tests/fake_model_server.py) in a child process,
answering every embedding request at once with the same vector of DIM floats,
and times three clients making the same request one after another:

  engine._embed   the extension (build body, POST, parse, extract, normalise)
  urllib + json   the same steps written with urllib.request and json
  raw socket      a precomputed request over a plain socket, reading the
                  response to its end: the floor set by the server and the
                  loopback, which neither client can go below

Prints medians in microseconds per call; asserts nothing.

    .venv/bin/python bench/bench_client.py [--calls 2000] [--dim 768]
"""

from __future__ import annotations

import argparse
import json
import math
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

ROOT = Path(__file__).resolve().parent.parent
TEXT = "What is the capital of France, and when did it become the capital?"

# Runs in the child: a fake server whose embedding answer is fixed bytes.
SERVER = r"""
import json, random, sys
sys.path.insert(0, sys.argv[1])
from fake_model_server import FakeModelServer
rng = random.Random(7)
vec = [rng.uniform(-1.0, 1.0) for _ in range(int(sys.argv[2]))]
payload = json.dumps({"embedding": vec}).encode()
srv = FakeModelServer()
srv._record = lambda req: None
srv.embedding_override = lambda req: payload
srv.start()
print(srv.url, flush=True)
sys.stdin.read()
srv.stop()
"""


def start_server(dim: int) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(ROOT / "tests"), str(dim)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("http://"):
        proc.kill()
        raise SystemExit("the fake model server did not start")
    return proc, url


def urllib_embed(url: str, text: str) -> list:
    body = json.dumps({"content": "search_query: " + text}).encode()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as resp:
        r = json.loads(resp.read())
    v = r["embedding"] if isinstance(r, dict) else r
    if isinstance(v, list) and v and isinstance(v[0], dict):
        v = v[0]["embedding"]
    if isinstance(v, list) and v and isinstance(v[0], list):
        v = v[0]
    v = [float(x) for x in v]
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


def raw_request(url: str, text: str) -> tuple[tuple[str, int], bytes]:
    parts = urlsplit(url)
    body = json.dumps({"content": "search_query: " + text}).encode()
    head = (f"POST {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    return (parts.hostname, parts.port), head + body


def raw_post(addr: tuple[str, int], request: bytes) -> bytes:
    with socket.create_connection(addr) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def median_us(fn, calls: int, warmup: int) -> float:
    for _ in range(warmup):
        fn()
    times = []
    clock = time.perf_counter_ns
    for _ in range(calls):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return statistics.median(times) / 1000.0


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=2000, help="timed calls per client")
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--dim", type=int, default=768, help="length of the served vector")
    args = ap.parse_args(argv)

    import qorvane_reuse

    proc, base = start_server(args.dim)
    try:
        url = base + "/embedding"
        eng = qorvane_reuse.ReuseEngine(qorvane_reuse.ReuseConfig(embedding_url=url))
        addr, request = raw_request(url, TEXT)

        # The two clients agree before they are timed.
        a, b = eng._embed(TEXT), urllib_embed(url, TEXT)
        if len(a) != args.dim or a != b:
            raise SystemExit("engine and urllib clients disagree on the vector")

        rows = [
            ("engine._embed", median_us(lambda: eng._embed(TEXT), args.calls, args.warmup)),
            ("urllib + json", median_us(lambda: urllib_embed(url, TEXT), args.calls, args.warmup)),
            ("raw socket (floor)", median_us(lambda: raw_post(addr, request), args.calls,
                                             args.warmup)),
        ]
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()

    floor = rows[-1][1]
    print(f"embedding request, {args.dim} floats, {args.calls} calls each "
          f"(Python {sys.version.split()[0]})")
    print(f"{'client':<20} {'median us':>10} {'over floor':>11}")
    for name, us in rows:
        print(f"{name:<20} {us:>10.1f} {us - floor:>11.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
