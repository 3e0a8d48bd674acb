"""The ``qorvane`` command.

    qorvane demo                 the bundled walk-through on the embedded model server
    qorvane ask PATH... -q Q     answer questions over your own files
    qorvane chat PATH...         the same, interactively
    qorvane memory ACTION        stats, list, clear, export or import remembered answers
    qorvane serve-model          run the embedded default model server
    qorvane setup-model          create the model server's own environment

Every command that needs a model server starts the embedded one on the
loopback interface unless ``--model-url`` (or ``QORVANE_MODEL_URL``) names a
server of your own that offers ``/completion`` and ``/embedding``;
``--embedding-url`` (or ``QORVANE_EMBEDDING_URL``) takes the embeddings from
another server.

This file holds the arguments and the entry point; the commands live in
``commands.py``, the model server process in ``model_process.py``, documents
in ``documents.py`` and presentation in ``present.py``.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys

from . import __version__
from . import model_server as _ms
from .commands import cmd_ask, cmd_chat, cmd_demo, cmd_serve_model, cmd_setup_model
from .errors import CliError, ModelServerError
from .inputs import MAX_DOCUMENT_BYTES, MAX_QUESTION_CHARS
from .memory_cmd import add_memory_argument, add_memory_parser
from .model_process import (ENV_EMBEDDING_URL, ENV_PYTHON, ENV_TIMEOUT_SCALE, ENV_URL,
                            model_venv_dir)


def _unit_interval(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)
    if not 0.0 <= v <= 1.0:
        raise argparse.ArgumentTypeError("%s is outside 0..1" % text)
    return v


def _positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if v < 1:
        raise argparse.ArgumentTypeError("%s must be at least 1" % text)
    return v


def _seconds(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not 0 < v < 1e6:
        raise argparse.ArgumentTypeError("%s seconds is not a usable time-out" % text)
    return v


def _port(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text)
    if not 0 <= v <= 65535:
        raise argparse.ArgumentTypeError("port %s is outside 0..65535" % text)
    return v


def build_parser() -> argparse.ArgumentParser:
    server = argparse.ArgumentParser(add_help=False)
    g = server.add_argument_group("model server")
    g.add_argument("--model-url", metavar="URL",
                   help="base URL of your own server with /completion and /embedding "
                        "(default: $%s, else start the embedded one)" % ENV_URL)
    g.add_argument("--embedding-url", metavar="URL",
                   help="take the embeddings from this server instead (default: $%s); it must "
                        "return one pooled vector per text, e.g. a llama.cpp-style server "
                        "started with --embeddings --pooling mean" % ENV_EMBEDDING_URL)
    g.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                   help="longest wait for one answer of the model server (default: 600; "
                        "an embedding waits a fifth of it)")
    g.add_argument("--model", choices=_ms.MODEL_CHOICES, default="minilm",
                   help="embedding model of the embedded server (default: minilm)")
    g.add_argument("--model-python", metavar="PATH",
                   help="interpreter for the embedded server (default: $%s, this one, "
                        "or the environment made by setup-model)" % ENV_PYTHON)

    engine = argparse.ArgumentParser(add_help=False)
    g = engine.add_argument_group("reuse")
    g.add_argument("--threshold", type=_unit_interval, metavar="SIM",
                   help="similarity for semantic reuse (default: tuned per model; 0.88 for minilm, "
                        "0.92 for a server of your own)")
    g.add_argument("--review-band", type=_unit_interval, metavar="W",
                   help="width of the review band below the threshold")
    g.add_argument("--n-predict", type=_positive_int, default=24, metavar="N",
                   help="longest answer in tokens (default: 24)")
    g.add_argument("--trace", action="store_true", help="show every answer's trace")
    g.add_argument("--json", action="store_true", help="machine-readable output")
    add_memory_argument(g)

    ap = argparse.ArgumentParser(
        prog="qorvane",
        description="Answer questions over documents with a local model server, "
                    "reusing answers it already knows.",
        epilog="Limits: a document holds at most %d MiB of text, a question at most %d "
               "characters." % (MAX_DOCUMENT_BYTES // (1024 * 1024), MAX_QUESTION_CHARS))
    ap.add_argument("--version", action="version",
                    version="qorvane %s (Python %s)" % (__version__, platform.python_version()))
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("demo", parents=[server, engine],
                       help="walk through the bundled questions on the bundled documents")
    p.add_argument("--script", metavar="FILE", help="question script (JSON) to run instead")
    p.add_argument("--docs", metavar="DIR", help="folder holding the script's documents")
    p.set_defaults(func=cmd_demo)

    p = sub.add_parser("ask", parents=[server, engine],
                       help="answer questions over files or folders")
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="text files, or folders of them (.md .txt .rst .text)")
    p.add_argument("-q", "--question", action="append", metavar="TEXT",
                   help="a question (repeat for more; default: one per line on standard input)")
    p.add_argument("--doc", metavar="NAME", help="ask about this document only")
    p.set_defaults(func=cmd_ask)

    p = sub.add_parser("chat", parents=[server, engine],
                       help="ask questions over files or folders interactively")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--doc", metavar="NAME", help="ask about this document only")
    p.set_defaults(func=cmd_chat)

    add_memory_parser(sub)

    p = sub.add_parser("serve-model", help="run the embedded default model server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=_port, default=8080, help="0 picks a free port (default: 8080)")
    p.add_argument("--model", choices=_ms.MODEL_CHOICES, default="minilm",
                   help="minilm: reuse-aware vectors (default); minilm-plain: the model's own")
    p.add_argument("--embedding-upstream", metavar="URL",
                   help="build the reuse-aware vectors on this embedding server's "
                        "(e.g. llama.cpp started with --embeddings --pooling mean)")
    p.add_argument("--model-python", metavar="PATH")
    p.add_argument("--verbose", action="store_true", help="log every request")
    p.set_defaults(func=cmd_serve_model)

    p = sub.add_parser("setup-model",
                       help="create the embedded server's environment (numpy and the model)")
    p.add_argument("--dir", metavar="DIR", help="where (default: %s)" % model_venv_dir())
    p.set_defaults(func=cmd_setup_model)
    return ap


def main(argv=None, out=None) -> int:
    out = out or sys.stdout
    args = build_parser().parse_args(argv)
    scale = os.environ.get(ENV_TIMEOUT_SCALE)  # --timeout sets it for this command only
    try:
        return args.func(args, out)
    except ModelServerError as e:
        sys.stderr.write("qorvane: %s\n" % e)
        return 1
    except CliError as e:
        sys.stderr.write("qorvane: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\ninterrupted\n")
        return 130
    except (OSError, ValueError) as e:  # e.g. the model server went away
        sys.stderr.write("qorvane: %s: %s\n" % (type(e).__name__, e))
        return 1
    except (KeyError, AttributeError) as e:  # an answer without the expected members
        sys.stderr.write("qorvane: the model server's answer was not understood (%s: %s)\n"
                         % (type(e).__name__, e))
        return 1
    finally:
        if scale is None:
            os.environ.pop(ENV_TIMEOUT_SCALE, None)
        else:
            os.environ[ENV_TIMEOUT_SCALE] = scale


if __name__ == "__main__":
    sys.exit(main())
