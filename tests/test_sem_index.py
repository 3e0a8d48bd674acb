"""The semantic search over _BoundedList semantic memory (served through
its index) must give exactly what a plain scan gives: the same entry (the
oldest of equals), the same score to the last bit, the same errors, after
any change a caller makes to the live containers between two searches.

The score is checked bit for bit through the threshold: a search must hit
with the threshold at the reference score and miss one ulp above it.

Every test runs with the first pass on one thread, on two and on every core
(split down to one entry per chunk, so that even three entries go through
the workers), and, where the interpreter has both, with entries proved by
dict watchers and by version tags.
"""
import gc
import math
import random
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qorvane_reuse as qr
from reference import cos_ref

INF = float("inf")
OPTIONS = qr._BoundedList._index_options
HAS_VERSION_TAGS = sys.version_info < (3, 14)
HAS_WATCHERS = sys.version_info >= (3, 12)

CORES = OPTIONS()["cores"]
MODES = [("1 thread", 1, "auto"), ("2 threads", 2, "auto"), ("all threads", CORES, "auto")]
if HAS_WATCHERS and HAS_VERSION_TAGS:
    MODES.append(("all threads, version tags", CORES, "version"))


@pytest.fixture(autouse=True, params=MODES, ids=[m[0] for m in MODES])
def index_mode(request):
    _, threads, proof = request.param
    OPTIONS(threads=threads, min_values=0, proof=proof)
    yield request.param
    OPTIONS(threads=0, min_values=-1, proof="auto")


def scan_ref(sem, q, doc_id=None):
    """(entry, score) of the plain scan; (None, None) when nothing beats -1.0."""
    best, hit = -1.0, None
    for e in sem:
        if doc_id and e["doc_id"] != doc_id:
            continue
        s = cos_ref(q, e["q_emb"])
        if s > best:
            best, hit = s, e
    return (hit, best) if hit is not None else (None, None)


class Stub(qr.ReuseEngine):
    query = None

    def _embed(self, text):
        return self.query

    def _call(self, context, question):
        return "from the model", 0


class F(float):
    pass


class World:
    """A store, an engine over it, and fresh entries with unique answers."""

    def __init__(self, cap=10_000):
        self.store = qr.MemStore(cap)
        self.cfg = qr.ReuseConfig(use_exact=False, use_routing=False, review_band=0.0)
        self.eng = Stub(self.cfg, self.store)
        self.n = 0

    @property
    def sem(self):
        return self.store.sem

    def entry(self, vec, doc_id=None):
        self.n += 1
        return {"q_emb": vec, "question": f"q{self.n}", "answer": f"a{self.n}", "doc_id": doc_id, "event": None}

    def add(self, vec, doc_id=None):
        e = self.entry(vec, doc_id)
        self.sem.append(e)
        return e

    def recall(self, q, threshold):
        self.cfg.semantic_threshold = threshold
        self.eng.query = q
        return self.eng.gateway_recall("prompt")

    def check(self, q, doc_id=None):
        """The engine agrees with the reference scan: entry, score bits, errors."""
        try:
            hit, score = scan_ref(self.sem, q, doc_id)
        except Exception as exc:  # the plain scan's error must come out of the engine too
            with pytest.raises(type(exc)):
                self.search(q, -INF, doc_id)
            return None
        if hit is None:
            assert self.search(q, -INF, doc_id) is None
            return None
        if doc_id and score * 100 == INF:
            with pytest.raises(OverflowError):  # ask's confidence: int(score * 100)
                self.search(q, score, doc_id)
            return hit
        assert self.search(q, score, doc_id) == hit["answer"]
        if score != INF:
            assert self.search(q, math.nextafter(score, INF), doc_id) is None
        return hit

    def search(self, q, threshold, doc_id):
        if not doc_id:
            return self.recall(q, threshold)
        self.cfg.semantic_threshold = threshold
        self.eng.query = q
        ev = self.eng.ask("question", doc_id)  # a miss asks the model and stores one more entry
        return ev["claim"] if ev["source"] == "meaning_memory_semantic" else None


def vec(*xs):
    return [float(x) for x in xs]


# ---- one change of each kind between two searches ------------------------------

def _replace_vector(w):
    w.sem[1]["q_emb"] = vec(0, 0, 1)


def _item_assign(w):
    w.sem[0]["q_emb"][2] = 2.0


def _slice_assign_longer(w):
    w.sem[0]["q_emb"][1:] = vec(0, 5, 0)


def _slice_assign_shorter(w):
    w.sem[2]["q_emb"][1:] = []


def _reverse(w):
    w.sem[0]["q_emb"].reverse()


def _sort(w):
    w.sem[2]["q_emb"].sort()


def _grow(w):
    w.sem[1]["q_emb"].append(9.0)


def _shrink(w):
    w.sem[2]["q_emb"].pop()


def _int_element(w):
    w.sem[0]["q_emb"][2] = 3


def _subclass_element(w):
    w.sem[0]["q_emb"][2] = F(3.0)


def _tuple_vector(w):
    w.sem[0]["q_emb"] = (0.0, 0.0, 4.0)


def _same_objects_moved(w):
    v = w.sem[0]["q_emb"]
    v[0], v[2] = v[2], v[0]


def _insert_front(w):
    w.sem.insert(0, w.entry(vec(0, 0, 7)))


def _delete_middle(w):
    del w.sem[1]


def _delete_slice(w):
    del w.sem[0:2]


def _clear_then_add(w):
    w.sem.clear()
    w.add(vec(1, 1, 1))


def _cap_eviction(w):
    w.sem._cap = 2
    w.add(vec(0, 0, 0.5))


def _duplicate_entry(w):
    w.sem.append(w.sem[2])


def _entry_replaced_by_equal_dict(w):
    w.sem[0] = dict(w.sem[2])


def _entry_key_removed(w):
    del w.sem[1]["q_emb"]


def _entry_doc_changed(w):
    w.sem[2]["doc_id"] = "other"


def _entry_not_a_dict(w):
    w.sem[1] = type("Entry", (dict,), {})(w.sem[1])


def _vector_not_finite(w):
    w.sem[1]["q_emb"][0] = float("nan")
    w.sem[2]["q_emb"][2] = INF


def _huge_values(w):
    w.sem[0]["q_emb"][2] = 1e300


def _tiny_values(w):
    w.sem[2]["q_emb"][:] = [5e-324, 1e-310, 2e-300]


CHANGES = [
    _replace_vector, _item_assign, _slice_assign_longer, _slice_assign_shorter, _reverse, _sort, _grow, _shrink,
    _int_element, _subclass_element, _tuple_vector, _same_objects_moved, _insert_front, _delete_middle,
    _delete_slice, _clear_then_add, _cap_eviction, _duplicate_entry, _entry_replaced_by_equal_dict,
    _entry_key_removed, _entry_doc_changed, _entry_not_a_dict, _vector_not_finite, _huge_values, _tiny_values,
]


@pytest.fixture
def three():
    w = World()
    w.add(vec(1, 0, 0), "d")
    w.add(vec(0, 1, 0), "d")
    w.add(vec(0.6, 0.8, 0), "d")
    return w


QUERIES = [vec(1, 0, 0), vec(0, 0, 1), vec(0.6, 0.8, 0), vec(1, 1, 1), (0.0, 0.5, 0.5), [1, 0, 0.5]]


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("doc_id", [None, "d"])
def test_change_between_searches(three, change, doc_id):
    for q in QUERIES:
        three.check(q, doc_id)
    change(three)
    for q in QUERIES:
        three.check(q, doc_id)


# ---- every state the index can record for an entry, then every change ---------
#
# The index remembers one of a few states per entry (vector copied, copied but
# exact-only, entry read but vector unusable, entry unusable). Each state is
# set up by a search, then a caller's change moves the entry on, and the
# searches after it (including one after a change the index only sees as a new
# version tag) must still agree with the plain scan, errors included.

def _state_vector(e):
    pass


def _state_huge_value(e):
    e["q_emb"][1] = 1e300


def _state_int_value(e):
    e["q_emb"][1] = 1


def _state_tuple(e):
    e["q_emb"] = tuple(e["q_emb"])


def _state_none(e):
    e["q_emb"] = None


def _state_no_vector(e):
    del e["q_emb"]


def _state_no_doc(e):
    del e["doc_id"]


def _state_foreign_key(e):
    e[1] = "not a string key"


ENTRY_STATES = [_state_vector, _state_huge_value, _state_int_value, _state_tuple, _state_none, _state_no_vector,
                _state_no_doc, _state_foreign_key]


def _next_answer(w, e):
    e["answer"] += "'"


def _next_no_vector(w, e):
    e.pop("q_emb", None)


def _next_fresh_vector(w, e):
    e["q_emb"] = vec(0.6, 0.8, 0)


def _next_same_list_back(w, e):
    e["q_emb"] = e.pop("q_emb", None)


def _next_item_assign(w, e):
    v = e.get("q_emb")
    if isinstance(v, list) and v:
        v[0] = 0.25


def _next_no_doc(w, e):
    e.pop("doc_id", None)


def _next_doc(w, e):
    e["doc_id"] = "d"


def _next_entry_replaced(w, e):
    w.sem[1] = w.entry(vec(0, 0.6, 0.8), "d")


NEXT_CHANGES = [_next_answer, _next_no_vector, _next_fresh_vector, _next_same_list_back, _next_item_assign,
                _next_no_doc, _next_doc, _next_entry_replaced]


@pytest.mark.parametrize("state", ENTRY_STATES, ids=lambda f: f.__name__[7:])
@pytest.mark.parametrize("change", NEXT_CHANGES, ids=lambda f: f.__name__[6:])
@pytest.mark.parametrize("doc_id", [None, "d"])
def test_every_recorded_state_then_every_change(state, change, doc_id):
    w = World()
    w.add(vec(1, 0, 0), "d")
    target = w.add(vec(0, 1, 0), "d")
    w.add(vec(0, 0, 1), "d")
    state(target)
    for q in (vec(0, 1, 0), vec(1, 1, 1)):
        w.check(q, doc_id)
    change(w, target)
    w.check(vec(0, 1, 0), doc_id)
    _next_answer(w, w.sem[1])
    w.check(vec(0, 1, 0), doc_id)
    change(w, w.sem[1])
    w.check(vec(0.6, 0.8, 0), doc_id)


def test_entry_without_vector_changed_between_recalls():
    eng = qr.ReuseEngine(qr.ReuseConfig())
    eng._embed = lambda text: [1.0, 0.0]
    entry = {"answer": "a"}
    eng.sem_mem.append(entry)
    for i in range(3):
        with pytest.raises(KeyError):
            eng.gateway_recall("q")
        with pytest.raises(KeyError):
            eng.ask("q%d" % i, context="some context")
        entry["answer"] = "b%d" % i


def test_freed_float_address_reused():
    # The copy of v[0] is taken; then v[0] is replaced twice without a search
    # between, so the second new float can land where the first copied one
    # lived: the search must still see the current value.
    w = World()
    v = vec(0.0, 1.0)
    w.add(vec(0.5, 0.0))
    w.add(v)
    q = vec(1.0, 0.0)
    for _ in range(20):
        w.check(q)
        v[0] = v[0] + 1.0
        v[0] = v[0] - 0.75
        w.check(q)


@pytest.mark.parametrize("ties", [2, 3, 70])
def test_oldest_of_equal_scores_wins(ties):
    w = World()
    w.add(vec(0.1, 0.2))
    for _ in range(ties):
        w.add(vec(0.6, 0.8))
    w.add(vec(-0.6, 0.8))
    assert w.check(vec(0.6, 0.8)) is w.sem[1]
    w.sem.reverse()
    assert w.check(vec(0.6, 0.8)) is w.sem[1]


def test_near_ties_below_float32_resolution():
    # Scores that differ only in the last bits of a double: the float32
    # filter cannot tell them apart, the exact score must.
    w = World()
    base = [math.sin(i + 1.0) / 9.0 for i in range(100)]
    for k in range(40):
        v = list(base)
        v[k % 100] = math.nextafter(v[k % 100], INF if k % 3 else -INF)
        w.add(v)
    w.check(list(base))
    w.check(list(reversed(base)))


# Entries and queries at the edges of the 8-bit pre-filter: scores closer
# than its resolution, values on its rounding half steps, magnitudes at and
# beyond the range it takes, zero vectors, lengths that differ.
PREFILTER_SETS = {
    "below_8bit_resolution": [[0.5 + 1e-5 * ((7 * k) % 11), 0.25, -0.125] for k in range(30)],
    "half_steps": [[1.0, (2 * k + 1) * 2.0**-8, -(2 * k + 1) * 2.0**-8] for k in range(20)],
    "zero_and_tiny": [[0.0, 0.0, 0.0], [1e-250, 1e-250, 0.0], [2.0**-200, 0.0, 0.0], [0.1, 0.2, 0.3], [-0.0, 0.0, 2e-300]],
    "largest_magnitude": [[2.0**32, 1.0, 0.0], [2.0**32 + 2.0**-20 * 2.0**32, 1.0, 0.0], [-(2.0**32), 2.0**31, 1.0]],
    "lengths": [[0.3, 0.4], [0.3, 0.4, 0.5, 0.6, 0.7], [], [0.3, 0.4, 0.5]],
}
PREFILTER_QUERIES = [[0.5, 0.25, -0.125], [1.0, 1e-3, -1e-3], [1e-250, 2e-250, 0.0], [2.0**32, 1.0, 1.0],
                     [0.3, 0.4, 0.5, 0.6, 0.7, 0.8], [0.0, 0.0, 0.0]]


@pytest.mark.parametrize("name", PREFILTER_SETS)
def test_prefilter_edges(name):
    w = World()
    for v in PREFILTER_SETS[name]:
        w.add(list(v))
    for q in PREFILTER_QUERIES:
        w.check(q)
    w.sem.reverse()
    for q in PREFILTER_QUERIES:
        w.check(q)


def test_foreign_semantic_memory_is_scanned():
    w = World()
    w.add(vec(1, 0))
    w.add(vec(0, 1))
    w.store.sem = list(w.store.sem)
    w.check(vec(0, 1))
    w.store.sem = type("Sem", (list,), {})(w.store.sem)
    w.sem[1]["q_emb"][1] = -1.0
    w.check(vec(0, 1))


def test_search_reads_no_vector_of_skipped_entries():
    w = World()
    w.add(vec(1, 0), "d")
    w.add({"not": "a vector"}, "other")
    w.check(vec(1, 0), "d")
    with pytest.raises(TypeError):
        scan_ref(w.sem, vec(1, 0))
    w.check(vec(1, 0))  # the engine must raise it too


def test_references_go_with_the_store():
    w = World(cap=2)
    x = 0.123456789 * 3
    base = sys.getrefcount(x)
    w.add([x, 1.0])
    w.check(vec(1, 1))
    w.add(vec(0, 1))
    w.add(vec(1, 0))  # evicts the entry holding x
    w.check(vec(1, 1))
    assert sys.getrefcount(x) == base
    w.add([x, 2.0])
    w.check(vec(1, 1))
    for v in (vec(0, 1), vec(1, 0)):  # evicted again, one entry at a time, searched in between
        w.add(v)
        w.check(vec(1, 1))
    assert sys.getrefcount(x) == base
    w.add([x, 3.0])
    w.check(vec(1, 1))
    del w
    gc.collect()
    assert sys.getrefcount(x) == base


def test_capped_memory_rolling_over():
    # The steady state of a full store: every question appends one entry and
    # drops the oldest, again and again past the capacity, with a change to
    # a kept entry now and then.
    rnd = random.Random(11)
    w = World(cap=150)
    for i in range(700):
        w.add([rnd.uniform(-1, 1) for _ in range(5)], "d")
        if i % 7 == 0:
            w.check([rnd.uniform(-1, 1) for _ in range(5)], rnd.choice([None, "d"]))
        if i % 31 == 0:
            w.sem[rnd.randrange(len(w.sem))]["q_emb"][2] = rnd.uniform(-1, 1)


# ---- the first pass on several threads --------------------------------------

def test_first_pass_runs_on_the_threads_asked_for(index_mode):
    _, threads, proof = index_mode
    w = World()
    for k in range(40):
        w.add(vec(k, 1, 0))
    w.check(vec(1, 0, 0))
    o = OPTIONS()
    assert o["last_threads"] == min(threads, CORES)
    assert o["last_chunks_run"] == o["last_chunks"]
    assert (o["last_chunks"] > threads) == (threads > 1)
    assert o["proof"] == ("watch" if HAS_WATCHERS and proof == "auto" else "version")


def outcome(fn):
    """What a call returns, or the type and arguments of what it raises."""
    try:
        return "returned", fn()
    except Exception as exc:
        return type(exc), exc.args


def _to_str(w, e):
    w.sem[w.sem.index(e)] = "not an entry"


def _no_vector(w, e):
    del e["q_emb"]


def _no_doc(w, e):
    del e["doc_id"]


def _none_in_vector(w, e):
    e["q_emb"][3] = None


def _foreign_key(w, e):
    e[7] = "not a string key"


FAULTS = [(_to_str, None), (_no_vector, None), (_no_doc, "d"), (_none_in_vector, "d"), (_foreign_key, None)]


@pytest.mark.parametrize("fault, doc_id", FAULTS, ids=lambda f: getattr(f, "__name__", str(f)).strip("_"))
def test_one_entry_sends_every_thread_to_the_plain_scan(index_mode, fault, doc_id):
    # An entry in the middle that the index cannot serve (the plain scan
    # raises there, or scores it through Python): the search must end as
    # the plain scan ends, and once the index knows the entry, the workers
    # stop at their next chunk instead of running to the end.
    _, threads, _ = index_mode
    rnd = random.Random(5)
    w = World()
    for _ in range(3000):
        w.add([rnd.uniform(-1, 1) for _ in range(8)], "d")
    q = [rnd.uniform(-1, 1) for _ in range(8)]
    plain = Stub(w.cfg, qr.MemStore())
    w.search(q, -INF, doc_id)
    fault(w, w.sem[1500])
    plain.store.sem = list(w.sem)
    plain.query = q
    stopped = 0
    for _ in range(4):
        want = outcome(lambda: plain.gateway_recall("prompt") if not doc_id else plain.ask("question", doc_id)["claim"])
        got = outcome(lambda: w.recall(q, -INF) if not doc_id else w.eng.ask("question", doc_id)["claim"])
        assert got == want
        o = OPTIONS()
        stopped += o["last_chunks_run"] < o["last_chunks"]
    if threads > 1 and fault is not _none_in_vector:  # that one is only found by the copy, after the workers
        assert stopped >= 2


# ---- random sequences of changes -----------------------------------------------

finite = st.floats(-4.0, 4.0, allow_nan=False, width=64)
odd = st.sampled_from([0.0, -0.0, 1e-310, 5e-324, 1e300, -1e300, INF, -INF, float("nan"), 3, F(0.5), True])


@st.composite
def vectors(draw, dim):
    n = draw(st.sampled_from([dim, dim, dim, dim - 1, dim + 1, 0]))
    xs = draw(st.lists(finite, min_size=max(n, 0), max_size=max(n, 0)))
    if draw(st.integers(0, 9)) == 0 and xs:
        xs[draw(st.integers(0, len(xs) - 1))] = draw(odd)
    return xs


def nudge(draw, v):
    """v with one element moved by a few ulps (near ties)."""
    v = list(v)
    if v and all(type(x) is float for x in v):
        i = draw(st.integers(0, len(v) - 1))
        for _ in range(draw(st.integers(1, 3))):
            v[i] = math.nextafter(v[i], draw(st.sampled_from([INF, -INF])))
    return v


def step(w, draw, dim):
    sem = w.sem
    kind = draw(st.integers(0, 19))
    docs = st.sampled_from([None, "d", "e"])
    if kind <= 3 or not sem:
        src = draw(st.sampled_from(["new", "copy", "nudge"])) if sem else "new"
        if src == "new":
            v = draw(vectors(dim))
        else:
            other = sem[draw(st.integers(0, len(sem) - 1))].get("q_emb", [])
            v = list(other) if src == "copy" else nudge(draw, other)
        w.add(v, draw(docs))
        return
    i = draw(st.integers(0, len(sem) - 1))
    e = sem[i]
    v = e.get("q_emb")
    if kind == 4:
        sem.insert(draw(st.integers(-1, len(sem))), w.entry(draw(vectors(dim)), draw(docs)))
    elif kind == 5:
        j = draw(st.integers(i, len(sem)))
        del sem[i:j + 1]
    elif kind == 6:
        if draw(st.booleans()):
            sem.clear()
        else:
            sem._cap = draw(st.integers(-1, len(sem) + 1))
            w.add(draw(vectors(dim)))
    elif kind == 7:
        e["q_emb"] = draw(vectors(dim))
    elif kind == 8 and isinstance(v, list) and v:
        v[draw(st.integers(0, len(v) - 1))] = draw(st.one_of(finite, odd))
    elif kind == 9 and isinstance(v, list):
        a = draw(st.integers(0, len(v)))
        v[a:draw(st.integers(a, len(v)))] = draw(st.lists(finite, max_size=3))
    elif kind == 10 and isinstance(v, list):
        v.reverse() if draw(st.booleans()) else v.sort(key=float)
    elif kind == 11 and isinstance(v, list):
        v.append(draw(finite)) if draw(st.booleans()) or not v else v.pop()
    elif kind == 12 and isinstance(v, list) and v:
        a, b = draw(st.integers(0, len(v) - 1)), draw(st.integers(0, len(v) - 1))
        v[a], v[b] = v[b], v[a]
    elif kind == 13:
        sem.append(e)
    elif kind == 14:
        sem[i] = dict(sem[draw(st.integers(0, len(sem) - 1))])
    elif kind == 15:
        e["doc_id"] = draw(docs)
    elif kind == 16 and isinstance(v, list) and v:
        k = draw(st.integers(0, len(v) - 1))
        v[k] = v[k] + 1.0 if type(v[k]) is float else 1.0
        v[k] = v[k] - 1.0
    elif kind == 17:
        sem.reverse()
    elif kind == 18:
        e.pop(draw(st.sampled_from(["q_emb", "doc_id"])), None)
    else:
        e["answer"] += "'"  # a new version tag, nothing else


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_changes_match_plain_scan(data):
    draw = data.draw
    dim = draw(st.sampled_from([1, 3, 63, 64, 65, 130]))
    w = World(cap=draw(st.integers(3, 40)))
    for _ in range(draw(st.integers(1, 4))):
        w.add(draw(vectors(dim)), draw(st.sampled_from([None, "d"])))
    for _ in range(draw(st.integers(1, 12))):
        for _ in range(draw(st.integers(1, 3))):
            step(w, draw, dim)
        sem = w.sem
        if sem and draw(st.booleans()):
            q = sem[draw(st.integers(0, len(sem) - 1))].get("q_emb", [])
            q = nudge(draw, q) if draw(st.booleans()) else q
            q = list(q) if not isinstance(q, (list, tuple)) else q
        else:
            q = draw(vectors(dim))
        if draw(st.integers(0, 5)) == 0:
            q = tuple(q)
        w.check(q, draw(st.sampled_from([None, None, "d"])))
