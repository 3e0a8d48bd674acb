"""How values are kept in a backend.

Values are JSON, except that lists of floats (embedding vectors) travel as
packed IEEE doubles: bit-exact, so a reloaded memory scores exactly as the
one that was saved, and ten times faster to load than JSON numbers.

    pack(value) -> bytes      b"T" + UTF-8 for a string; otherwise
                              b"J" + u32 length + JSON text + doubles
    pack_sem(entry) -> bytes  a semantic-memory entry; the usual five-key
                              shape takes a short road ("S"), anything else
                              goes through pack ("J")
"""

import json
import struct
import sys
from array import array

from .errors import StoreError

_VEC = "\x00f8"          # marker key: {"\0f8": [offset, count]} stands for a float list
_MIN_VEC = 4             # shorter float lists stay JSON
_SEM_KEYS = ("q_emb", "question", "answer", "doc_id", "event")
_HEAD = struct.Struct("<I")
_SEM_HEAD = struct.Struct("<IIIB")
_SWAP = sys.byteorder != "little"


def _is_vec(v):
    if len(v) < _MIN_VEC:
        return False
    for x in v:
        if type(x) is not float:
            return False
    return True


def _doubles(values):
    a = array("d", values)
    if _SWAP:
        a.byteswap()
    return a


def _floats(buf):
    a = array("d")
    a.frombytes(buf)
    if _SWAP:
        a.byteswap()
    return a.tolist()


def pack(value):
    if type(value) is str:  # most values: an answer text
        return b"T" + value.encode("utf-8", "surrogatepass")
    vec = array("d")

    def walk(v):
        t = type(v)
        if t is list or t is tuple:
            if _is_vec(v):
                off = len(vec)
                vec.extend(v)
                return {_VEC: [off, len(v)]}
            return [walk(x) for x in v]
        if t is dict:
            return {k: walk(x) for k, x in v.items()}
        return v

    try:
        text = json.dumps(walk(value), ensure_ascii=False, separators=(",", ":")).encode("utf-8", "surrogatepass")
    except (TypeError, ValueError) as e:
        raise TypeError("the durable store keeps JSON values only: %s" % e) from None
    if _SWAP:
        vec.byteswap()
    return b"J" + _HEAD.pack(len(text)) + text + vec.tobytes()


def unpack(blob):
    if type(blob) is not bytes:
        blob = bytes(blob)
    if blob[:1] == b"T":
        return blob[1:].decode("utf-8", "surrogatepass")
    if blob[:1] != b"J":
        raise StoreError("a stored value is not in a known format")
    (n,) = _HEAD.unpack_from(blob, 1)
    text = blob[5:5 + n]
    if len(text) != n:
        raise StoreError("a stored value is cut short")
    text = text.decode("utf-8", "surrogatepass")
    if len(blob) == 5 + n:
        return json.loads(text)
    vec = memoryview(blob)[5 + n:]

    def hook(d):
        if len(d) == 1 and _VEC in d:
            off, cnt = d[_VEC]
            return _floats(vec[off * 8:(off + cnt) * 8])
        return d

    return json.loads(text, object_hook=hook)


def pack_sem(entry):
    if type(entry) is dict and tuple(entry) == _SEM_KEYS:
        q_emb, question, answer, doc_id, event = entry.values()
        if (type(q_emb) is list and type(question) is str and type(answer) is str and event is None
                and (doc_id is None or type(doc_id) is str) and _is_vec(q_emb)):
            q = question.encode("utf-8", "surrogatepass")
            a = answer.encode("utf-8", "surrogatepass")
            d = b"" if doc_id is None else doc_id.encode("utf-8", "surrogatepass")
            return (b"S" + _SEM_HEAD.pack(len(q), len(a), len(d), doc_id is None) + q + a + d
                    + _doubles(q_emb).tobytes())
    return pack(entry)


def unpack_sem(blob):
    if blob[:1] != b"S":
        return unpack(blob)
    lq, la, ld, no_doc = _SEM_HEAD.unpack_from(blob, 1)
    o = 1 + _SEM_HEAD.size
    q = blob[o:o + lq].decode("utf-8", "surrogatepass")
    o += lq
    a = blob[o:o + la].decode("utf-8", "surrogatepass")
    o += la
    d = None if no_doc else blob[o:o + ld].decode("utf-8", "surrogatepass")
    o += ld
    return {"q_emb": _floats(memoryview(blob)[o:]), "question": q, "answer": a, "doc_id": d, "event": None}


def key_bytes(key):
    """A key as the backends keep it: UTF-8, lone surrogates included."""
    return key.encode("utf-8", "surrogatepass")


def key_text(raw):
    return raw.decode("utf-8", "surrogatepass")


def doc_key(doc_id):
    """The text a document id is kept under (JSON, so 7 and "7" stay apart)."""
    if doc_id is None or type(doc_id) in (str, int, float, bool):
        return json.dumps(doc_id, ensure_ascii=False)
    raise TypeError("document ids in the durable store are strings or numbers, not %s"
                    % type(doc_id).__name__)


def doc_id_of(key):
    return json.loads(key)
