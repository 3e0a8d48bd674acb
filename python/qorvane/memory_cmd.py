"""Memory that lasts between runs: where it is, opening it for a run, telling
the user what an edited document cost, and ``qorvane memory``.

    --memory PATH|URL|none     demo, ask and chat (default: $QORVANE_MEMORY, else
                               $QORVANE_STORE, else memory.db in the data folder)
    qorvane memory stats|list|clear|export|import

A PATH is an SQLite file; a URL is any form ``durable_store`` takes
(sqlite:///..., redis://...); ``none`` keeps memory for this run only.
The demo keeps its answers apart from yours, in the namespace "demo".
"""

from __future__ import annotations

import json
import os
import sys
import urllib.request
from pathlib import Path

from .errors import CliError

ENV_MEMORY = "QORVANE_MEMORY"
ENV_STORE = "QORVANE_STORE"
DEMO_NAMESPACE = "demo"


def default_memory_path() -> Path:
    root = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    return Path(root) / "qorvane" / "memory.db"


def add_memory_argument(group) -> None:
    group.add_argument("--memory", metavar="PATH|URL|none",
                       help="where answers are remembered between runs: an SQLite file, a "
                            "sqlite:// or redis:// URL, or none (default: $%s, else $%s, else %s)"
                            % (ENV_MEMORY, ENV_STORE, default_memory_path()))


def resolve(choice: str | None) -> tuple[str, bool]:
    """(store URL or "none", whether it is the default file)."""
    choice = choice or os.environ.get(ENV_MEMORY) or os.environ.get(ENV_STORE)
    if not choice:
        path = default_memory_path()
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise CliError("cannot create the memory folder %s: %s" % (path.parent, e))
        return "sqlite://" + str(path), True
    if choice.strip().lower() == "none":
        return "none", False
    if "://" in choice or choice.startswith("sqlite:"):
        return choice, False
    return "sqlite://" + str(Path(choice).expanduser().resolve()), False


def embedding_space(base_url: str, embedding_url: str, timeout: float = 30.0) -> dict:
    """The model server's embedding space: its own word for it when /health
    gives one, else the model name /health gives (or the embedding URL) and
    the dimension of a probe embedding."""
    health = {}
    try:
        with urllib.request.urlopen(base_url.rstrip("/") + "/health", timeout=timeout) as r:
            health = json.loads(r.read())
    except (OSError, ValueError):
        pass
    space = health.get("embedding_space") if isinstance(health, dict) else None
    if isinstance(space, dict) and space.get("model"):
        return {"model": str(space["model"]), "version": str(space.get("version") or ""),
                "dim": space.get("dim")}
    req = urllib.request.Request(embedding_url, json.dumps({"content": "search_query: qorvane"}).encode(),
                                 {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            v = json.loads(r.read())
    except (OSError, ValueError) as e:
        raise CliError("the model server's embedding endpoint did not answer a probe: %s" % e)
    v = v["embedding"] if isinstance(v, dict) else v
    while isinstance(v, list) and v and isinstance(v[0], (list, dict)):
        v = v[0]["embedding"] if isinstance(v[0], dict) else v[0]
    model = health.get("model") if isinstance(health, dict) else None
    return {"model": str(model or embedding_url), "version": "", "dim": len(v) if isinstance(v, list) else None}


def open_memory(args, base_url: str, embedding_url: str, cfg=None, demo: bool = False):
    """The store for a run of demo, ask or chat."""
    url, is_default = resolve(getattr(args, "memory", None))
    import durable_store

    if url == "none":
        return durable_store.open_store("none")
    namespace = DEMO_NAMESPACE if demo and is_default else None
    try:
        return durable_store.DurableStore(url, namespace=namespace,
                                          space=embedding_space(base_url, embedding_url), routing=cfg)
    except durable_store.SpaceMismatch as e:
        given = getattr(args, "memory", None)
        how = "qorvane memory%s clear --yes" % (" --demo" if namespace == DEMO_NAMESPACE else
                                                " --memory " + _quote(given) if given else "")
        raise CliError("%s; to start that memory afresh: %s" % (e, how))
    except durable_store.StoreError as e:
        raise CliError(str(e))


def _quote(text: str) -> str:
    import shlex

    return shlex.quote(str(text))


def close_memory(store) -> None:
    close = getattr(store, "close", None)
    if close:
        close()


def describe_memory(store) -> str:
    url = getattr(store, "url", None)
    return "memory: %s" % (url or "this run only (--memory none)")


def report_doc_changes(store, paths: dict, out) -> None:
    """One line per document whose text changed since memory last saw it."""
    take = getattr(store, "take_doc_changes", None)
    if not take:
        return
    for doc_id, dropped, kept in take():
        path = paths.get(doc_id)
        name = path.name if path is not None else str(doc_id)
        out.write("%s changed since last time: %d remembered answer%s dropped, %d kept\n"
                  % (name, dropped, "" if dropped == 1 else "s", kept))


# --------------------------------------------------------------------------
# qorvane memory ...


def add_memory_parser(sub) -> None:
    p = sub.add_parser("memory", help="look at, clear, export or import remembered answers")
    add_memory_argument(p)
    p.add_argument("--demo", action="store_true",
                   help="the memory `qorvane demo` keeps in the default file, not your own")
    msub = p.add_subparsers(dest="memory_command", metavar="ACTION")
    msub.required = True
    s = msub.add_parser("stats", help="how much is remembered, and where")
    s.add_argument("--json", action="store_true")
    s = msub.add_parser("list", help="the remembered answers, documents and corrections")
    s.add_argument("--limit", type=int, default=0, metavar="N", help="the newest N of each kind")
    s = msub.add_parser("clear", help="forget everything in this memory")
    s.add_argument("--yes", action="store_true", help="do it (without it, only say what would go)")
    s = msub.add_parser("export", help="write the memory as JSON lines")
    s.add_argument("file", nargs="?", default="-", help="file to write (default: standard output)")
    s = msub.add_parser("import", help="add the records of an export")
    s.add_argument("file", help="file to read (- for standard input)")
    p.set_defaults(func=cmd_memory)


def _open_for_management(args):
    url, is_default = resolve(args.memory)
    if url == "none":
        raise CliError("--memory none keeps nothing to manage")
    if args.demo and not is_default:
        raise CliError("--demo names the demo's memory in the default file; it does not go with --memory")
    import durable_store
    from durable_store.urls import parse

    try:
        where = parse(url)
        if where.kind == "sqlite" and not os.path.exists(where.path) and args.memory_command != "import":
            raise CliError("no memory yet at %s" % where.path)
        return durable_store.DurableStore(url, namespace=DEMO_NAMESPACE if args.demo else None)
    except durable_store.StoreError as e:
        raise CliError(str(e))


def _short(text, width=70) -> str:
    text = " ".join(str(text).split())
    return text if len(text) <= width else text[: width - 3] + "..."


def cmd_memory(args, out) -> int:
    import durable_store

    store = _open_for_management(args)
    try:
        action = args.memory_command
        if action == "stats":
            st = store.stats()
            if args.json:
                json.dump(st, out, indent=2)
                out.write("\n")
            else:
                for k, v in st.items():
                    out.write("%-12s %s\n" % (k, v))
        elif action == "list":
            _list(store, args.limit, out)
        elif action == "clear":
            st = store.stats()
            what = "%d answers, %d semantic entries, %d documents, %d corrections" % (
                st["exact"], st["sem"], st["docs"], st["corrections"])
            if not args.yes:
                out.write("would forget %s in %s; run again with --yes\n" % (what, st["url"]))
                return 1
            store.clear()
            out.write("forgot %s in %s\n" % (what, st["url"]))
        elif action == "export":
            if args.file == "-":
                n = store.export_jsonl(out)
            else:
                with open(args.file, "w", encoding="utf-8") as fp:
                    n = store.export_jsonl(fp)
                out.write("%d records written to %s\n" % (n, args.file))
        elif action == "import":
            try:
                fp = sys.stdin if args.file == "-" else open(args.file, encoding="utf-8")
            except OSError as e:
                raise CliError("cannot read %s: %s" % (args.file, e))
            try:
                n = store.import_jsonl(fp)
            finally:
                if fp is not sys.stdin:
                    fp.close()
            out.write("%d records added to %s\n" % (n, store.url))
    except durable_store.StoreError as e:
        raise CliError(str(e))
    finally:
        store.close()
    return 0


def _list(store, limit, out) -> None:
    groups = {"doc": [], "exact": [], "correction": [], "sem": []}
    for rec in store.records():
        if rec["type"] in groups:
            groups[rec["type"]].append(rec)
    w = out.write
    for kind, title in (("doc", "documents"), ("sem", "remembered answers (semantic memory, oldest first)"),
                        ("exact", "exact memory"), ("correction", "corrections")):
        rows = groups[kind][-limit:] if limit else groups[kind]
        w("%s: %d\n" % (title, len(groups[kind])))
        for r in rows:
            if kind == "doc":
                rec = r["record"] or {}
                w("  %-20s %3d chunks  %s\n" % (r["doc_id"], len(rec.get("chunks") or []),
                                               str(rec.get("hash", ""))[:12]))
            elif kind == "sem":
                e = r["entry"]
                doc = "[%s] " % e.get("doc_id") if e.get("doc_id") else "[gateway] "
                w("  %s%s\n      => %s\n" % (doc, _short(e.get("question")), _short(e.get("answer"))))
            elif kind == "exact":
                w("  %s  => %s\n" % (r["key"][:12] + "..." + r["key"][-8:], _short(r["answer"], 50)))
            else:
                w("  %s  -> %s\n" % (_short(r["key"], 40), _short((r["record"] or {}).get("to"), 40)))
