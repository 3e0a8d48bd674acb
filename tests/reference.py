"""Plain-Python statements of the engine's rules, for comparison: the
configuration's defaults, the text helpers, the vector normalisation, the
summation rule and the request formats the model server sees."""
import hashlib
import math

# ReuseConfig's fields and their defaults, in the order the constructor sets them.
DEFAULTS = {
    "completion_url": "http://127.0.0.1:8080/completion",
    "embedding_url": "http://127.0.0.1:8080/embedding",
    "n_predict": 24,
    "terse": True,
    "use_exact": True,
    "use_semantic": True,
    "use_routing": True,
    "semantic_threshold": 0.92,
    "review_band": 0.02,
    "route_top_k": 2,
    "margin_hi": 0.04,
    "sim_floor": 0.35,
    "accept_conf": 80,
}

# The embedding request's prefix and the pieces of the completion prompt.
PREFIX = "search_query: "
SYSTEM_HEAD = "<|start_header_id|>system<|end_header_id|>\n\n"
TERSE = ("Answer with only the specific value, name, or number from the context. "
         "No sentence, no explanation.")
SENTENCE = "Answer the question using only the context in one short sentence."
CONTEXT_HEAD = "\n\nCONTEXT:\n"
USER_HEAD = "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
ASSISTANT_HEAD = "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"


def prompt(context, question, terse=True):
    """The completion prompt for a question over a context (none when false)."""
    block = CONTEXT_HEAD + context if context else ""
    return SYSTEM_HEAD + (TERSE if terse else SENTENCE) + block + USER_HEAD + question + ASSISTANT_HEAD


def sha(s):
    """_sha: SHA-256 of the UTF-8 encoding, 64 lowercase hex digits."""
    return hashlib.sha256(s.encode("utf-8")).hexdigest()


def norm(s):
    """_norm: lower case, full stops and commas to blanks, white space collapsed."""
    return " ".join((s or "").lower().replace(".", " ").replace(",", " ").split())


def unit(values):
    """The embedding scaled to unit length (a zero vector stays as it is)."""
    v = [float(x) for x in values]
    n = math.sqrt(cos_ref(v, v))  # the squares summed by the one summation rule
    if n == 0.0:
        n = 1.0
    return [x / n for x in v]


def cos_ref(a, b):
    """Compensated (Neumaier) dot product over the common length."""
    s = c = 0.0
    for x, y in zip(a, b):
        p = x * y
        t = s + p
        if abs(s) >= abs(p):
            c += (s - t) + p
        else:
            c += (p - t) + s
        s = t
    return s + c if c and math.isfinite(c) else s
