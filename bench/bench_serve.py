"""Load on ``qorvane serve``: hits, misses, their latencies, and memory.

    .venv/bin/python bench/bench_serve.py [--requests 100000] [--clients 64]
        [--remembered 10000] [--delay 0.2] [--workers N] [--redis]

Starts the fake model server twice (tests/fake_model_server.py): one for
completions, each held --delay seconds, one for embeddings (384 dimensions unless --dim); and
the service (``qorvane serve``), each a process of its own on loopback; then:

1. warm-up: --remembered new prompts through the service, so its memory holds
   that many answers;
2. the upstream alone, then the service with only new prompts, with one client
   and with --clients: the overhead of a miss is the difference;
3. the mix, --requests requests from --clients concurrent clients, each
   sending as soon as it has its answer: 10% new prompts, 60% exact repeats,
   30% paraphrases of remembered prompts.  This closed loop saturates the
   service: its latencies are mostly time spent queueing behind the other
   clients' requests, and its throughput is the figure it gives.  Then the
   same mix paced to --rate requests/s in all (default 60; 0 skips it),
   below saturation: its latencies are the service's own;
4. hits only, the service's resident memory read before and after.

With --workers N the service runs N worker processes on a redis-server
started here.  With --redis it also starts two services on one Redis, learns
an answer through one and asks the other.  Prints figures; asserts nothing.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing as mp
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import httpx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE = os.path.join(ROOT, "tests", "fake_model_server.py")
CHAT = "/v1/chat/completions"

_VOCAB = ["w%04d" % i for i in range(6000)]


def prompt(i: int) -> str:
    r = random.Random(i)
    return "Tell me about " + " ".join(r.choice(_VOCAB) for _ in range(9))


def paraphrase(i: int) -> str:
    # the same words, a different opening: close in embedding space, not equal
    return "Please tell me about " + prompt(i)[len("Tell me about "):]


def body(text: str) -> dict:
    return {"model": "bench", "messages": [{"role": "user", "content": text}], "max_tokens": 32}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_up(url: str, proc, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("%s exited" % proc.args)
        try:
            if httpx.get(url, timeout=1).status_code < 500:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.05)
    raise SystemExit("%s did not come up" % url)


def rss_mib(pid: int) -> float:
    """Resident memory of the process and its children (the workers), in MiB."""
    total = 0.0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) / 1024
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return total
    return total + sum(rss_mib(c) for c in children)


# ----------------------------------------------------------------- load generation
# A lean HTTP/1.1 client on asyncio streams (one keep-alive connection per
# client), so that the figures are the service's and not a client library's.

async def _read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    lower = head.lower()
    cache = "direct"
    i = lower.find(b"\r\nx-qorvane-cache:")
    if i >= 0:
        j = lower.index(b"\r\n", i + 2)
        cache = head[i + 19:j].strip().decode()
    i = lower.find(b"\r\ncontent-length:")
    if i >= 0:
        j = lower.index(b"\r\n", i + 2)
        await reader.readexactly(int(head[i + 17:j]))
    else:  # chunked
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    return status, cache


async def _client_loop(host, port, jobs, out, clients, rate):
    it = iter(jobs)
    loop = asyncio.get_running_loop()
    # with a rate, each client sends at its own fixed pace (its share of the
    # rate), as long as its previous answer is in
    gap = clients / rate if rate else 0.0

    async def worker(k):
        reader = writer = None
        due = loop.time() + gap * k / clients
        for kind, text in it:
            if gap:
                await asyncio.sleep(max(0.0, due - loop.time()))
                due += gap
            data = json.dumps(body(text)).encode()
            req = (b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % (CHAT.encode(), host.encode(), port, len(data))) + data
            t0 = time.perf_counter()
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(host, port)
                writer.write(req)
                status, cache = await _read_response(reader)
                got = cache if status == 200 else "error"
            except (OSError, asyncio.IncompleteReadError, ValueError):
                got = "error"
                if writer is not None:
                    writer.close()
                reader = writer = None
            out.append((kind, got, time.perf_counter() - t0))
        if writer is not None:
            writer.close()

    await asyncio.gather(*(worker(k) for k in range(clients)))


def _proc_main(url, jobs, clients, rate, conn):
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    out = []
    asyncio.run(_client_loop(host, int(port), jobs, out, clients, rate))
    conn.send(out)
    conn.close()


def run_load(url: str, jobs: list, clients: int, procs: int, rate: float = 0.0):
    """Runs `jobs` ((kind, prompt) pairs) with `clients` concurrent clients in `procs`
    processes: each sends as soon as it has its answer, or at `rate` requests/s in all."""
    ctx = mp.get_context("fork")
    per = max(1, clients // procs)
    shares = [jobs[i::procs] for i in range(procs)]
    pipes, workers = [], []
    t0 = time.perf_counter()
    for share in shares:
        a, b = ctx.Pipe(duplex=False)
        p = ctx.Process(target=_proc_main, args=(url, share, per, rate / procs, b))
        p.start()
        pipes.append(a)
        workers.append(p)
    results = []
    for a in pipes:
        results += a.recv()
    for p in workers:
        p.join()
    return results, time.perf_counter() - t0


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q / 100 * (len(v) - 1))))]


def report(title, results, wall):
    print("\n%s: %d requests in %.1f s, %.0f requests/s" % (title, len(results), wall,
                                                          len(results) / wall))
    errors = sum(1 for _, got, _ in results if got == "error")
    by = {}
    for kind, got, dt in results:
        by.setdefault(got, []).append(dt * 1000)
    print("  %-9s %8s %9s %9s %9s" % ("answer", "count", "p50 ms", "p99 ms", "max ms"))
    for got in ("exact", "semantic", "miss", "direct", "bypass"):
        if got in by:
            v = by[got]
            print("  %-9s %8d %9.2f %9.2f %9.2f" % (got, len(v), pct(v, 50), pct(v, 99), max(v)))
    wrong = sum(1 for kind, got, _ in results
                if got != "error" and {"new": "miss", "exact": "exact", "para": "semantic"}.get(kind, got) != got)
    print("  errors %d; answers of another kind than planned %d" % (errors, wrong))
    return by


# ----------------------------------------------------------------- processes

DIM = 384


def start_fake(delay: float, processes: int = 1):
    """The fake model server, in `processes` processes sharing one port."""
    port = free_port()
    procs = [subprocess.Popen([sys.executable, FAKE, "--port", str(port), "--dim", str(DIM),
                               "--delay", str(delay), "--reuse-port"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(processes)]
    url = "http://127.0.0.1:%d" % port
    for p in procs:
        wait_up(url + "/health", p)
    return procs, url


def start_gateway(upstream: str, embedder: str, memory: str | None = None, env=None, workers=1):
    port = free_port()
    args = [sys.executable, "-m", "qorvane", "serve", "--upstream", upstream,
            "--embedding-upstream", embedder, "--port", str(port), "--workers", str(workers)]
    if memory:
        args += ["--memory", memory]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, **(env or {})))
    url = "http://127.0.0.1:%d" % port
    wait_up(url + "/health", p)
    return p, url


def stop(*procs):
    flat = []
    for p in procs:
        flat += p if isinstance(p, list) else [p]
    for p in flat:
        if p is not None and p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def start_redis():
    """redis-server on a free loopback port: (process, URL, its folder)."""
    exe = shutil.which("redis-server")
    if not exe:
        raise SystemExit("redis-server is not installed (apt-get install redis-server)")
    d = tempfile.mkdtemp(prefix="qv-bench-redis-")
    port = free_port()
    redis = subprocess.Popen([exe, "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                              "--appendonly", "no", "--dir", d], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return redis, "redis://127.0.0.1:%d/0" % port, d


def two_services_on_redis(upstream: str, embedder: str):
    redis, url, d = start_redis()
    a = b = None
    try:
        a, ua = start_gateway(upstream, embedder, url)
        b, ub = start_gateway(upstream, embedder, url)
        lat, ok = [], 0
        with httpx.Client(timeout=30) as c:
            for i in range(200):
                text = prompt(50_000_000 + i)
                assert c.post(ua + CHAT, json=body(text)).headers["x-qorvane-cache"] == "miss"
                t0 = time.perf_counter()
                r = c.post(ub + CHAT, json=body(text))
                lat.append((time.perf_counter() - t0) * 1000)
                ok += r.headers.get("x-qorvane-cache") == "exact"
        print("\ntwo services on one Redis: %d of 200 answers learned through one were exact hits "
              "through the other at the next request (p50 %.2f ms, p99 %.2f ms)"
              % (ok, pct(lat, 50), pct(lat, 99)))
    finally:
        stop(a, b, redis)
        shutil.rmtree(d, ignore_errors=True)


def mix(rng, count: int, fresh: int, remembered: int) -> list:
    """10% new prompts (numbered from `fresh`), 60% exact repeats, 30% paraphrases."""
    jobs = []
    for _ in range(count):
        x = rng.random()
        if x < 0.10:
            jobs.append(("new", prompt(fresh)))
            fresh += 1
        elif x < 0.70:
            jobs.append(("exact", prompt(rng.randrange(remembered))))
        else:
            jobs.append(("para", paraphrase(rng.randrange(remembered))))
    return jobs


def main(argv=None) -> int:
    global DIM
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--requests", type=int, default=100_000)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--procs", type=int, default=4, help="load generator processes")
    ap.add_argument("--remembered", type=int, default=10_000)
    ap.add_argument("--delay", type=float, default=0.2, help="upstream latency in seconds")
    ap.add_argument("--embedders", type=int, default=3,
                    help="processes of the fake embedding server (it is slower than the service)")
    ap.add_argument("--dim", type=int, default=384, help="embedding dimension (default 384)")
    ap.add_argument("--rate", type=float, default=60.0,
                    help="also run the mix paced at this many requests/s, below saturation "
                         "(default 60; 0: closed loop only)")
    ap.add_argument("--workers", type=int, default=1,
                    help="service worker processes; more than one share a Redis started here")
    ap.add_argument("--redis", action="store_true", help="also two services on one Redis")
    args = ap.parse_args(argv)
    DIM = args.dim

    print("machine: %d cores, load average %.2f %.2f %.2f; %d-dimension embeddings, %d worker(s)"
          % ((os.cpu_count(),) + os.getloadavg() + (DIM, args.workers)))
    fake = fake_emb = gw = redis = None
    redis_dir = memory = None
    try:
        if args.workers > 1:
            redis, memory, redis_dir = start_redis()
        # completions and embeddings from two processes, so that neither waits on the other
        fake, upstream = start_fake(args.delay)
        fake_emb, embedder = start_fake(0, args.embedders)
        gw, url = start_gateway(upstream, embedder, memory, workers=args.workers,
                                env={"QV_SEM_MAX": str(10 * args.remembered + args.requests)})
        print("service pid %d, resident %.1f MiB at start" % (gw.pid, rss_mib(gw.pid)))

        warm = [("new", prompt(i)) for i in range(args.remembered)]
        res, wall = run_load(url, warm, args.clients, args.procs)
        report("warm-up (new prompts)", res, wall)
        rss_warm = rss_mib(gw.pid)

        base = args.remembered + 10_000_000
        # one client: what a miss adds by itself, with no queue in front of it
        direct, wall = run_load(upstream, [("direct", prompt(base - 1000 + i)) for i in range(100)], 1, 1)
        d = report("upstream alone, one client", direct, wall)["direct"]
        misses, wall = run_load(url, [("new", prompt(base - 500 + i)) for i in range(100)], 1, 1)
        m = report("service, new prompts only, one client", misses, wall).get("miss", [])
        print("  a miss over the upstream alone: p50 +%.2f ms, p99 +%.2f ms, mean +%.2f ms"
              % (pct(m, 50) - pct(d, 50), pct(m, 99) - pct(d, 99),
                 statistics.fmean(m) - statistics.fmean(d)))

        n = min(2000, args.requests)
        direct, wall = run_load(upstream, [("direct", prompt(base + i)) for i in range(n)],
                                args.clients, args.procs)
        d = report("upstream alone", direct, wall)["direct"]
        misses, wall = run_load(url, [("new", prompt(base + n + i)) for i in range(n)],
                                args.clients, args.procs)
        m = report("service, new prompts only", misses, wall).get("miss", [])
        print("  a miss over the upstream alone: p50 +%.2f ms, p99 +%.2f ms, mean +%.2f ms"
              % (pct(m, 50) - pct(d, 50), pct(m, 99) - pct(d, 99),
                 statistics.fmean(m) - statistics.fmean(d)))

        jobs = mix(random.Random(7), args.requests, base + 2 * n, args.remembered)
        rss_before = rss_mib(gw.pid)
        res, wall = run_load(url, jobs, args.clients, args.procs)
        report("mix: 10%% new, 60%% exact, 30%% paraphrases, %d clients in a closed loop "
               "(saturation: latency is mostly queueing)" % args.clients, res, wall)
        learned = sum(1 for j in jobs if j[0] == "new")
        if args.rate:
            paced = mix(random.Random(8), max(1000, int(args.rate * 30)), base + 5_000_000,
                        args.remembered)
            res, wall = run_load(url, paced, args.clients, args.procs, args.rate)
            report("the same mix paced at %.0f requests/s from %d clients (below saturation: "
                   "the service's own latency)" % (args.rate, args.clients), res, wall)
            learned += sum(1 for j in paced if j[0] == "new")
        rss_after = rss_mib(gw.pid)

        hits = [j for j in jobs if j[0] != "new"][: max(1, args.requests // 5)]
        res, wall = run_load(url, hits, args.clients, args.procs)
        report("hits only", res, wall)
        rss_hits = rss_mib(gw.pid)
        print("\nservice resident memory: %.1f MiB after warm-up (%d answers), %.1f MiB before the mix, "
              "%.1f MiB after it (%d more answers), %.1f MiB after %d more hits"
              % (rss_warm, args.remembered, rss_before, rss_after, learned, rss_hits, len(hits)))
        if args.redis:
            two_services_on_redis(upstream, embedder)
    finally:
        stop(gw, fake, fake_emb, redis)
        if redis_dir:
            shutil.rmtree(redis_dir, ignore_errors=True)
    print("load average at the end %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
