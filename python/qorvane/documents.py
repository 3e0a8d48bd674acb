"""The user's documents: finding them, naming them, ingesting them, and
picking the one a question is about."""

from __future__ import annotations

import json
import urllib.request
from pathlib import Path

from .errors import CliError
from .present import Progress

DOC_SUFFIXES = (".md", ".txt", ".rst", ".text")


def collect_files(paths) -> list[Path]:
    files = []
    for p in paths:
        path = Path(p)
        if path.is_dir():
            found = sorted(f for f in path.rglob("*")
                           if f.is_file() and f.suffix.lower() in DOC_SUFFIXES)
            if not found:
                raise CliError("no %s files under %s" % ("/".join(DOC_SUFFIXES), p))
            files.extend(found)
        elif path.is_file():
            files.append(path)
        else:
            raise CliError("no such file or folder: %s" % p)
    return files


def doc_ids(files) -> dict[str, Path]:
    """Short, unique document names: the file stem, or more of the path when stems clash."""
    stems = [f.stem for f in files]
    out = {}
    for f, stem in zip(files, stems):
        name = stem if stems.count(stem) == 1 else str(f.with_suffix(""))
        out[name] = f
    return out


def ingest_files(engine, docs: dict[str, Path], out) -> int:
    """Ingests each file; one that memory already holds with the same text is
    not embedded again."""
    from qorvane_reuse import _sha

    bar = Progress(len(docs), out, "ingesting")
    chunks = 0
    for name, path in docs.items():
        text = path.read_text(encoding="utf-8", errors="replace")
        rec = engine.docs.get(name)
        if isinstance(rec, dict) and rec.get("hash") == _sha(text) and rec.get("chunks"):
            n, note = len(rec["chunks"]), ", remembered"
        else:
            n, note = engine.ingest(name, text), ""
        chunks += n
        bar.step("%s (%d chunks%s)" % (name, n, note))
    return chunks


def post_json(url: str, body: dict, timeout: float = 120.0):
    req = urllib.request.Request(url, json.dumps(body).encode("utf-8"),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def pick_document(engine, embedding_url: str, question: str, names=None):
    """The document among ``names`` (default: all ingested) whose best chunk is
    closest to the question."""
    names = list(names) if names is not None else list(engine.docs.keys())
    if len(names) == 1:
        return names[0], None
    r = post_json(embedding_url, {"content": "search_query: " + question})
    v = r["embedding"] if isinstance(r, dict) else r
    if v and isinstance(v[0], dict):
        v = v[0]["embedding"]
    if v and isinstance(v[0], list):
        v = v[0]
    best, best_sim = names[0], -2.0
    for name in names:
        for e in engine.docs[name]["emb"]:
            s = sum(float(a) * b for a, b in zip(v, e))
            if s > best_sim:
                best, best_sim = name, s
    return best, best_sim
