"""The user's documents: finding them, naming them, and picking the one a
question is about."""

from __future__ import annotations

from pathlib import Path

from .errors import CliError
from .model_process import QUERY_PREFIX, embedding_vectors, post_json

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


def pick_document(engine, embedding_url: str, question: str, names=None):
    """The ingested document (of `names`, by default all) whose best chunk is
    closest to the question."""
    names = list(engine.docs.keys() if names is None else names)
    if len(names) == 1:
        return names[0], None
    r = post_json(embedding_url, {"content": QUERY_PREFIX + question})
    v = [float(x) for x in embedding_vectors(r)[0]]
    best, best_sim = names[0], -2.0
    for name in names:
        for e in engine.docs[name]["emb"]:
            s = sum(float(a) * b for a, b in zip(v, e))
            if s > best_sim:
                best, best_sim = name, s
    return best, best_sim
