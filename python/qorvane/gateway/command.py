"""``qorvane serve``: its arguments and how it starts the service."""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

SETTINGS_ENV = "QORVANE_GATEWAY_SETTINGS"


def _positive(kind):
    def parse(text: str):
        try:
            v = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text)
        if v <= 0:
            raise argparse.ArgumentTypeError("%s must be above 0" % text)
        return v
    return parse


def _url(text: str) -> str:
    if not text.startswith(("http://", "https://")):
        raise argparse.ArgumentTypeError("%r is not an http:// or https:// URL" % text)
    return text.rstrip("/")


def add_serve_parser(sub, port_type) -> None:
    p = sub.add_parser("serve", help="run a caching gateway in front of a model server",
                       description="A caching gateway in front of a llama.cpp-style server: "
                                   "/completion, /v1/chat/completions, /v1/completions, "
                                   "/v1/documents, /v1/ask, /v1/corrections, /health, /metrics.")
    p.add_argument("--upstream", required=True, type=_url, metavar="URL",
                   help="base URL of the model server (its /completion and /v1/... endpoints)")
    p.add_argument("--embedding-upstream", type=_url, metavar="URL",
                   help="base URL of the server with /embedding (default: --upstream)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=port_type, default=8090, help="0 picks a free port (default: 8090)")
    p.add_argument("--memory", metavar="PATH|URL|none",
                   help="where memories live: a SQLite file, sqlite:///... or redis://... shared "
                        "by every worker and service on it, or none (default: this process)")
    p.add_argument("--workers", type=_positive(int), default=1, metavar="N",
                   help="worker processes (more than one needs a shared --memory)")
    p.add_argument("--auth", metavar="KEYFILE",
                   help="API keys, one 'NAMESPACE sha256:DIGEST' per line; each key opens its "
                        "own namespace")
    p.add_argument("--namespace", action="append", default=[], metavar="NAME",
                   help="without --auth: a namespace X-Qorvane-Namespace may name (repeat; "
                        "default: any well-formed name)")
    p.add_argument("--threshold", type=float, default=0.92, metavar="SIM",
                   help="similarity for semantic reuse (default: 0.92)")
    p.add_argument("--timeout", type=_positive(float), default=600.0, metavar="SECONDS",
                   help="longest the upstream may stay silent before a 504 (default: 600)")
    p.add_argument("--max-body", type=_positive(int), default=1 << 20, metavar="BYTES",
                   help="largest request body; larger ones get 413 (default: 1 MiB)")
    p.add_argument("--access-log", action="store_true", help="log every request")
    p.set_defaults(func=cmd_serve)


def settings_from(args):
    from .app import Settings

    return Settings(upstream=args.upstream, embedding_upstream=args.embedding_upstream,
                    memory=args.memory, auth=os.path.abspath(args.auth) if args.auth else None,
                    namespaces=list(args.namespace), timeout=args.timeout,
                    max_body=args.max_body, threshold=args.threshold)


def cmd_serve(args, out) -> int:
    from ..errors import CliError

    try:
        import uvicorn

        from .app import create_app
        from .keys import KeyFileError
        from .memory import StoreUnavailable, memory_url
    except ImportError as e:
        raise CliError("qorvane serve needs starlette, uvicorn, httpx and prometheus_client: %s" % e)
    settings = settings_from(args)
    if args.workers > 1 and memory_url(settings.memory) is None:
        raise CliError("--workers %d needs a shared --memory (a SQLite file or a redis:// URL): "
                       "memory held in one process is not seen by the others" % args.workers)
    try:
        # a bad key file or store fails here, before listening
        app = create_app(settings, serving=True)
    except (KeyFileError, StoreUnavailable) as e:
        raise CliError(str(e))
    if not settings.auth and args.host not in ("127.0.0.1", "localhost", "::1"):
        sys.stderr.write("qorvane: warning: without --auth anyone who reaches %s can read and "
                         "fill every namespace\n" % args.host)
    common = dict(host=args.host, port=args.port, access_log=args.access_log,
                  log_level="info", timeout_graceful_shutdown=5)
    out.write("qorvane serve: upstream %s, memory %s, on http://%s:%d\n"
              % (settings.upstream, app.state.gateway.memory.describe(), args.host, args.port))
    out.flush()
    if args.workers == 1:
        uvicorn.run(app, **common)
        return 0
    from .metrics import MULTIPROC_ENV

    metrics_dir = tempfile.mkdtemp(prefix="qorvane-metrics-")
    os.environ[MULTIPROC_ENV] = metrics_dir
    os.environ[SETTINGS_ENV] = settings.to_json()
    try:
        uvicorn.run("qorvane.gateway.command:app_from_env", factory=True, workers=args.workers,
                    **common)
    finally:
        shutil.rmtree(metrics_dir, ignore_errors=True)
    return 0


def app_from_env():
    """The application of one worker process (``--workers N``)."""
    from .app import Settings, create_app

    return create_app(Settings.from_json(os.environ[SETTINGS_ENV]), serving=True)
