"""The ``qorvane`` command.

    qorvane demo                 the bundled walk-through on the embedded model server
    qorvane ask PATH... -q Q     answer questions over your own files
    qorvane chat PATH...         the same, interactively
    qorvane memory ACTION        stats, list, clear, export or import remembered answers
    qorvane serve-model          run the embedded default model server
    qorvane setup-model          create the model server's own environment

Every command that needs a model server starts the embedded one on the
loopback interface unless ``--model-url`` (or ``QORVANE_MODEL_URL``) names a
server of your own that offers ``/completion`` and ``/embedding``.

This file holds the arguments and the entry point; the commands live in
``commands.py``, the model server process in ``model_process.py``, documents
in ``documents.py`` and presentation in ``present.py``.
"""

from __future__ import annotations

import argparse
import sys

from . import model_server as _ms
from .commands import cmd_ask, cmd_chat, cmd_demo, cmd_serve_model, cmd_setup_model
from .errors import CliError
from .memory_cmd import add_memory_argument, add_memory_parser
from .model_process import ENV_PYTHON, ENV_URL, model_venv_dir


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
                    "reusing answers it already knows.")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("demo", parents=[server, engine],
                       help="walk through the bundled questions on the bundled documents")
    p.add_argument("--script", metavar="FILE", help="question script (JSON) to run instead")
    p.add_argument("--docs", metavar="DIR", help="folder holding the script's documents")
    p.set_defaults(func=cmd_demo)

    p = sub.add_parser("ask", parents=[server, engine],
                       help="answer questions over files or folders")
    p.add_argument("paths", nargs="+", metavar="PATH", help="files or folders (.md .txt .rst)")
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
    p.add_argument("--model", choices=_ms.MODEL_CHOICES, default="minilm")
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
    try:
        return args.func(args, out)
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


if __name__ == "__main__":
    sys.exit(main())
