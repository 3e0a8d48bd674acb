"""Configuration, text helpers, the memory store and the engine object."""

import gc
import hashlib
import math
import struct
import sys
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import qorvane_reuse as q
from reference import cos_ref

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

STAT_KEYS = ["requests", "model_calls", "exact_reuse", "semantic_reuse", "reviews",
             "escalations", "corrections_applied", "context_tokens"]
SUMMARY_KEYS = STAT_KEYS[:-1] + ["calls_avoided_pct", "avg_context_tokens_per_call"]


class Falsy:
    def __bool__(self):
        return False

    def __repr__(self):
        return "Falsy()"


class Marker:
    """A weak-referenceable object hung inside a cycle to see whether it is freed."""


# --- ReuseConfig -----------------------------------------------------------

def test_config_defaults_exactly():
    cfg = q.ReuseConfig()
    assert vars(cfg) == DEFAULTS
    assert list(vars(cfg)) == list(DEFAULTS)            # set in field order
    for name, value in DEFAULTS.items():
        assert type(getattr(cfg, name)) is type(value), name


def test_config_is_a_plain_class():
    assert q.ReuseConfig.__bases__ == (object,)
    assert [k for k in vars(q.ReuseConfig) if not k.startswith("__")] == []
    cfg = q.ReuseConfig()
    cfg.extra = [1]
    cfg.n_predict = 99
    assert cfg.extra == [1] and cfg.n_predict == 99
    assert list(vars(cfg))[-1] == "extra"
    assert q.ReuseConfig().n_predict == 24             # instances are independent


@pytest.mark.parametrize("args", [(1,), ({"n_predict": 3},), (None,)])
def test_config_refuses_positional_arguments(args):
    with pytest.raises(TypeError):
        q.ReuseConfig(*args)


@pytest.mark.parametrize("field", list(DEFAULTS))
@pytest.mark.parametrize("value", [None, "text", -1, 0.0, False, [1, 2]], ids=repr)
def test_config_stores_each_keyword_as_given(field, value):
    cfg = q.ReuseConfig(**{field: value})
    assert getattr(cfg, field) is value
    assert vars(cfg) == {**DEFAULTS, field: value}
    assert list(vars(cfg)) == list(DEFAULTS)


def test_config_ignores_unknown_keywords():
    cfg = q.ReuseConfig(sim_floor=0.5, no_such_field=1, cfg=2, _cap=3)
    assert vars(cfg) == {**DEFAULTS, "sim_floor": 0.5}
    for name in ("no_such_field", "cfg", "_cap"):
        assert not hasattr(cfg, name)


def test_config_keeps_identity_of_values():
    marker = Marker()
    cfg = q.ReuseConfig(completion_url=marker, **{"accept_conf": marker})
    assert cfg.completion_url is marker and cfg.accept_conf is marker


# --- _sha ------------------------------------------------------------------

class StrSub(str):
    pass


@pytest.mark.parametrize("text", [
    "", "abc", "What is the capital of France?", "héllo wörld", "日本語", "😀 emoji",
    "\x00nul", "a" * 10000, StrSub("sub"),
], ids=lambda t: repr(t)[:20])
def test_sha_is_sha256_of_utf8_hex(text):
    digest = q._sha(text)
    assert type(digest) is str
    assert digest == hashlib.sha256(str(text).encode("utf-8")).hexdigest()


def test_sha_of_empty_text():
    assert q._sha("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


@given(st.text())
def test_sha_matches_hashlib(text):
    assert q._sha(text) == hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize("value, exc", [
    (None, AttributeError), (1, AttributeError), (b"abc", AttributeError),
    (["a"], AttributeError), ("\ud800", UnicodeEncodeError), ("ok\udfffok", UnicodeEncodeError),
], ids=repr)
def test_sha_rejects_what_str_encode_rejects(value, exc):
    with pytest.raises(exc):
        q._sha(value)


def test_sha_of_text_and_its_normal_form():
    assert q._sha("What, is it.") != q._sha(q._norm("What, is it."))
    assert q._sha("what is it") == q._sha(q._norm("what is it"))


# --- _norm -----------------------------------------------------------------

def norm_ref(s):
    s = s or ""
    return " ".join(s.lower().replace(".", " ").replace(",", " ").split())


@pytest.mark.parametrize("text, expected", [
    ("  What is the Capital, of France.  ", "what is the capital of france"),
    ("Is it 3.5?", "is it 3 5?"),
    (None, ""),
    ("", ""),
    ("a\tb\nc", "a b c"),
    ("...,,,", ""),
    ("a.b,c", "a b c"),
    ("Q: 'x' - \"y\"; z!?", "q: 'x' - \"y\"; z!?"),
    ("a\u3000b\x85c\u2028d\x1ce\u00a0f", "a b c d e f"),
    ("a\u200bb\ufeffc", "a\u200bb\ufeffc"),          # not white space for str.split
    ("İ", "i\u0307"),
    ("ẞ", "ß"),
    ("ΟΔΟΣ ΣΑΣ.", "οδος σας"),                       # final sigma as str.lower
    ("Σ", "σ"),
    ("ǅ ﬃ Ⅻ", "ǆ ﬃ ⅻ"),
    (StrSub("A.B"), "a b"),
], ids=repr)
def test_norm_table(text, expected):
    out = q._norm(text)
    assert type(out) is str
    assert out == expected == norm_ref(text)


WHITE_AND_TRICKY = list(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028"
                        "\u2029\u202f\u205f\u3000\u200b\u180e\ufeff.,aZİẞΣσς1?")


@given(st.one_of(st.text(), st.text(alphabet=st.sampled_from(WHITE_AND_TRICKY))))
def test_norm_matches_python_string_methods(text):
    assert q._norm(text) == norm_ref(text)


@pytest.mark.parametrize("value", [0, [], (), 0.0, False, {}], ids=repr)
def test_norm_of_false_non_string_is_empty(value):
    assert q._norm(value) == ""


@pytest.mark.parametrize("value", [1, 2.5, [1], ("a",), object(), True], ids=repr)
def test_norm_of_true_non_string_fails(value):
    with pytest.raises(AttributeError):
        q._norm(value)


# --- _cos ------------------------------------------------------------------

def same_bits(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and struct.pack("<d", a) == struct.pack("<d", b)


class Weird(float):
    def __mul__(self, other):
        return 2.0 * float(self) * other

    __rmul__ = __mul__


class Num:
    def __init__(self, v):
        self.v = v

    def __mul__(self, other):
        return self.v * other


INF, NAN = math.inf, math.nan

COS_CASES = {
    "ignores excess": ([1.0, 0.0], [1.0, 0.0, 5.0]),
    "empty": ([], []),
    "one empty": ([], [1.0, 2.0]),
    "unit": ([0.6, 0.8], [0.6, 0.8]),
    "compensation": ([1e16, 1.0, -1e16], [1.0, 1.0, 1.0]),
    "compensation 2": ([1.0, 1e100, 1.0, -1e100], [1.0] * 4),
    "negative zero": ([-0.0], [1.0]),
    "ints": ([1, 2, 3], [4, 5, 6]),
    "big ints": ([10**20, 3], [10**20, 1]),
    "bools": ([True, False], [True, True]),
    "mixed": ([1, 2.5, True], [0.5, 3, 2]),
    "tuples": ((0.1, 0.2, 0.3), (0.3, 0.2, 0.1)),
    "float subclass": ([Weird(0.5), 0.25], [3.0, Weird(4.0)]),
    "duck number": ([Num(2.0)], [3.0]),
    "fractions": ([Fraction(1, 3), Fraction(2, 3)], [Fraction(1, 3), 0.1]),
    "inf": ([INF, 1.0], [1.0, 1.0]),
    "inf minus inf": ([INF, -INF], [1.0, 1.0]),
    "nan": ([NAN, 1.0], [1.0, 1.0]),
    "overflow": ([1e308, 1e308], [1.0, 1.0]),
    "overflow then back": ([1e308, 1e308, -1e308], [10.0, 1.0, 10.0]),
    "tiny": ([5e-324, 5e-324], [0.5, 1.0]),
    "excess is not looked at": ([2.0], [3.0, "x", None]),
}


@pytest.mark.parametrize("a, b", COS_CASES.values(), ids=COS_CASES.keys())
def test_cos_bit_identical_to_compensated_rule(a, b):
    assert same_bits(q._cos(a, b), cos_ref(a, b))


def test_cos_known_values():
    assert q._cos([1.0, 0.0], [1.0, 0.0, 5.0]) == 1.0
    assert q._cos([], []) == 0
    assert q._cos([1e16, 1.0, -1e16], [1.0, 1.0, 1.0]) == 1.0     # naive summation gives 0.0
    assert q._cos([0.6, 0.8], [0.6, 0.8]) == pytest.approx(1.0)


@pytest.mark.parametrize("make", [iter, lambda v: (x for x in v), tuple, list],
                         ids=["iterator", "generator", "tuple", "list"])
def test_cos_takes_any_iterables(make):
    a, b = [0.1, 0.7, -0.3, 1e-9], [0.5, 0.5, 0.25, 1e9]
    assert same_bits(q._cos(make(a), make(b)), cos_ref(a, b))


floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
finite = st.floats(allow_nan=False, allow_infinity=False, min_value=-1e6, max_value=1e6)


@settings(max_examples=300)
@given(st.lists(finite, max_size=40), st.lists(finite, max_size=40))
def test_cos_random_finite_vectors(a, b):
    assert same_bits(q._cos(a, b), cos_ref(a, b))


@settings(max_examples=300)
@given(st.lists(floats, max_size=12), st.lists(floats, max_size=12))
def test_cos_random_any_floats(a, b):
    assert same_bits(q._cos(a, b), cos_ref(a, b))


@given(st.lists(st.one_of(st.integers(-10**6, 10**6), finite, st.booleans()), max_size=20),
       st.lists(st.one_of(st.integers(-10**6, 10**6), finite), max_size=20))
def test_cos_random_mixed_numbers(a, b):
    assert same_bits(q._cos(a, b), cos_ref(a, b))


@pytest.mark.parametrize("a, b", [
    (["a"], [1.0]),
    ([1.0], [None]),
    ([2], ["ab"]),                  # the product exists, the sum does not
    ([Decimal(1)], [Decimal(2)]),
    ([1.0, object()], [1.0, 1.0]),
    (1.0, [1.0]),
    ([1.0], None),
], ids=repr)
def test_cos_rejects_non_numbers(a, b):
    with pytest.raises(TypeError):
        q._cos(a, b)


# --- _BoundedList ----------------------------------------------------------

def filled(cap, items):
    bl = q._BoundedList(cap)
    for x in items:
        assert bl.append(x) is None
    return bl


def test_bounded_list_is_a_list():
    bl = q._BoundedList(3)
    assert isinstance(bl, list) and list in type(bl).__mro__
    assert bl == [] and bl._cap == 3
    assert q._BoundedList(cap=4)._cap == 4
    bl.append(1)
    bl.append("x")
    assert bl == [1, "x"] and repr(bl) == repr([1, "x"]) and len(bl) == 2


@pytest.mark.parametrize("args", [(), (2, [1, 2])])
def test_bounded_list_takes_only_a_capacity(args):
    with pytest.raises(TypeError):
        q._BoundedList(*args)


@pytest.mark.parametrize("cap, n, expected", [
    (3, 5, [3, 4, 5]),
    (3, 3, [1, 2, 3]),
    (5, 2, [1, 2]),
    (1, 4, [4]),
    (0, 4, []),
    (-2, 4, []),
    (0, 0, []),
    (True, 3, [3]),
    (10**30, 3, [1, 2, 3]),
    (-10**30, 3, []),
])
def test_bounded_list_keeps_the_newest(cap, n, expected):
    assert filled(cap, range(1, n + 1)) == expected


@pytest.mark.parametrize("grow", [
    lambda bl: bl.extend([1, 2, 3, 4, 5]),
    lambda bl: bl.__iadd__([1, 2, 3, 4, 5]),
    lambda bl: bl.__setitem__(slice(0, 0), [1, 2, 3, 4, 5]),
    lambda bl: [bl.insert(len(bl), x) for x in [1, 2, 3, 4, 5]],
], ids=["extend", "+=", "slice assignment", "insert"])
def test_other_operations_bypass_the_cap_until_append(grow):
    bl = q._BoundedList(2)
    grow(bl)
    assert bl == [1, 2, 3, 4, 5]
    bl.append(6)
    assert bl == [5, 6]


def test_reassigned_cap_applies_at_next_append():
    bl = filled(5, range(5))
    bl._cap = 2
    assert bl == [0, 1, 2, 3, 4]
    bl.append(5)
    assert bl == [4, 5]
    bl._cap = 4
    bl.append(6)
    assert bl == [4, 5, 6]


@pytest.mark.parametrize("cap, before", [
    (None, []),
    ("3", []),
    (2.0, [1, 2]),           # compares, then cannot cut with a float
    (1.5, [1]),
])
def test_bad_cap_raises_after_adding(cap, before):
    bl = q._BoundedList(2)
    bl.extend(before)
    bl._cap = cap
    with pytest.raises(TypeError):
        bl.append("new")
    assert bl == before + ["new"]


def test_float_cap_not_exceeded_appends_quietly():
    bl = filled(5.0, [1, 2])
    assert bl == [1, 2]


def test_evicted_elements_are_freed():
    objs = [Marker() for _ in range(5)]
    refs = [weakref.ref(o) for o in objs]
    bl = q._BoundedList(2)
    for o in objs:
        bl.append(o)
    del objs, o
    assert [r() is not None for r in refs] == [False, False, False, True, True]
    del bl
    assert all(r() is None for r in refs)


def test_element_kept_after_bad_cap_is_not_leaked():
    m = Marker()
    r = weakref.ref(m)
    bl = q._BoundedList(None)
    with pytest.raises(TypeError):
        bl.append(m)
    del m
    assert r() is bl[0]
    del bl
    assert r() is None


# --- MemStore --------------------------------------------------------------

def test_memstore_containers():
    st_ = q.MemStore()
    assert q.MemStore.__bases__ == (object,)
    assert list(vars(st_)) == ["docs", "exact", "sem", "corrections"]
    for name in ("docs", "exact", "corrections"):
        assert type(getattr(st_, name)) is dict and getattr(st_, name) == {}
    assert type(st_.sem) is q._BoundedList and st_.sem == []
    assert st_.sem._cap == q._SEM_MAX


@pytest.mark.parametrize("cap", [5, 0, 10**30, None, "x"], ids=repr)
def test_memstore_capacity_kept_as_given(cap):
    assert q.MemStore(cap).sem._cap is cap
    assert q.MemStore(sem_cap=cap).sem._cap is cap


@pytest.mark.parametrize("args, kwargs", [((1, 2), {}), ((), {"cap": 1})])
def test_memstore_signature(args, kwargs):
    with pytest.raises(TypeError):
        q.MemStore(*args, **kwargs)


def test_memstores_share_no_container():
    a, b = q.MemStore(), q.MemStore()
    for name in ("docs", "exact", "sem", "corrections"):
        assert getattr(a, name) is not getattr(b, name)
    a.exact["k"] = "v"
    a.sem.append(1)
    assert b.exact == {} and b.sem == []


@pytest.mark.parametrize("call", [
    lambda s: s.record_event("k", "a", "model", "top1", "p", is_new=True),
    lambda s: s.record_event("k", "a", "model", "top1", "p", False),
    lambda s: s.record_event(key=None, answer=None, source=None, route=None, path=None,
                             is_new=None),
])
def test_record_event_does_nothing(call):
    s = q.MemStore()
    s.docs["d"] = 1
    s.sem.append("e")

    def snapshot():
        return [(k, id(v), type(v)(v) if type(v) is dict else list(v)) for k, v in vars(s).items()]

    before = snapshot()
    assert call(s) is None
    assert snapshot() == before


@pytest.mark.parametrize("args, kwargs", [
    (("k", "a", "s", "r", "p"), {}),
    (("k", "a", "s", "r"), {"is_new": True}),
    ((), {}),
    (("k", "a", "s", "r", "p", True, 7), {}),
    (("k", "a", "s", "r", "p"), {"is_new": True, "extra": 1}),
])
def test_record_event_requires_its_six_arguments(args, kwargs):
    with pytest.raises(TypeError):
        q.MemStore().record_event(*args, **kwargs)


# --- default_store ---------------------------------------------------------

@pytest.fixture
def durable(monkeypatch):
    """Install a stand-in durable_store module; durable(None) removes it."""
    monkeypatch.delitem(sys.modules, "durable_store", raising=False)

    def install(cls=None, **attrs):
        if cls is None and not attrs:
            monkeypatch.setitem(sys.modules, "durable_store", None)   # import fails
            return None
        mod = types.ModuleType("durable_store")
        if cls is not None:
            mod.DurableStore = cls
        vars(mod).update(attrs)
        monkeypatch.setitem(sys.modules, "durable_store", mod)
        return mod
    return install


class FakeDurable:
    made = 0

    def __init__(self):
        FakeDurable.made += 1
        self.docs, self.exact, self.sem, self.corrections = {}, {}, [], {}


def test_default_store_without_durable_store(durable):
    durable()
    a, b = q.default_store(), q.default_store()
    assert type(a) is q.MemStore and type(b) is q.MemStore and a is not b
    assert a.sem._cap == q._SEM_MAX


def test_default_store_uses_durable_store_each_call(durable):
    durable(FakeDurable)
    before = FakeDurable.made
    a, b = q.default_store(), q.default_store()
    assert type(a) is FakeDurable and type(b) is FakeDurable and a is not b
    assert FakeDurable.made == before + 2


def test_default_store_returns_what_durable_store_returns(durable):
    sentinel = Marker()
    durable(lambda: sentinel)
    assert q.default_store() is sentinel


def boom(exc):
    def make():
        raise exc
    return make


@pytest.mark.parametrize("install", [
    lambda d: d(boom(ValueError("no disk"))),
    lambda d: d(boom(OSError("no disk"))),
    lambda d: d(None, SEM_MAX=5),                        # lacks DurableStore
    lambda d: d(lambda x: x),                            # needs an argument
    lambda d: d("not callable"),
    lambda d: d(None),                                   # module import fails
], ids=["ValueError", "OSError", "no name", "signature", "not callable", "no module"])
def test_default_store_falls_back_to_memstore(durable, install):
    install(durable)
    store = q.default_store()
    assert type(store) is q.MemStore and store.sem._cap == q._SEM_MAX


def test_default_store_tries_again_on_every_call(durable):
    durable(None)
    assert type(q.default_store()) is q.MemStore
    durable(FakeDurable)
    assert type(q.default_store()) is FakeDurable


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_default_store_lets_interrupts_through(durable, exc):
    durable(boom(exc()))
    with pytest.raises(exc):
        q.default_store()
    with pytest.raises(exc):
        q.ReuseEngine()


def test_default_store_result_is_not_leaked(durable):
    durable(Marker)
    r = weakref.ref(q.default_store())
    assert r() is None


# --- ReuseEngine: construction ---------------------------------------------

@pytest.mark.parametrize("config", [None, {}, 0, "", False, [], Falsy()], ids=repr)
def test_false_config_means_default_config(config):
    eng = q.ReuseEngine(config)
    assert type(eng.cfg) is q.ReuseConfig and vars(eng.cfg) == DEFAULTS
    assert q.ReuseEngine(config=config).cfg is not eng.cfg


@pytest.mark.parametrize("config", [
    q.ReuseConfig(n_predict=5), types.SimpleNamespace(n_predict=1), {"n_predict": 3}, 1, "x",
], ids=repr)
def test_true_config_is_kept_as_is(config):
    assert q.ReuseEngine(config).cfg is config
    assert q.ReuseEngine(config=config, store=None).cfg is config


@pytest.mark.parametrize("make", [
    lambda: q.ReuseEngine(),
    lambda: q.ReuseEngine(None, None),
    lambda: q.ReuseEngine(config=None),
    lambda: q.ReuseEngine(store=None),
    lambda: q.ReuseEngine(None, Falsy()),
    lambda: q.ReuseEngine({}, 0),
], ids=["no args", "None None", "config=None", "store=None", "falsy store", "{} 0"])
def test_false_store_means_default_store(durable, make):
    durable(FakeDurable)
    eng = make()
    assert type(eng.store) is FakeDurable
    assert vars(eng.cfg) == DEFAULTS


def test_true_store_is_kept_as_is(durable):
    durable(FakeDurable)
    made = FakeDurable.made
    store = q.MemStore()
    assert q.ReuseEngine(None, store).store is store
    assert q.ReuseEngine(store=store).store is store
    duck = types.SimpleNamespace(docs=1)
    assert q.ReuseEngine(q.ReuseConfig(), duck).store is duck
    assert FakeDurable.made == made                       # default_store() was not called


def test_config_is_settled_before_the_store(durable):
    log = []

    class Cfg:
        def __bool__(self):
            log.append("config")
            return False

    class Store:
        def __bool__(self):
            log.append("store")
            return False

    def make_store():
        log.append("default_store")
        return q.MemStore()

    durable(make_store)
    q.ReuseEngine(Cfg(), Store())
    assert log == ["config", "store", "default_store"]


@pytest.mark.parametrize("bad", ["config", "store"])
def test_failing_truth_test_propagates(bad):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    args = {"config": Bad()} if bad == "config" else {"store": Bad()}
    with pytest.raises(ZeroDivisionError):
        q.ReuseEngine(**args)


@pytest.mark.parametrize("args, kwargs", [
    ((None, None, None), {}),
    ((), {"cfg": None}),
    ((None,), {"config": None}),
])
def test_engine_signature(args, kwargs):
    with pytest.raises(TypeError):
        q.ReuseEngine(*args, **kwargs)


def test_engine_attributes_in_order():
    eng = q.ReuseEngine()
    assert q.ReuseEngine.__bases__ == (object,)
    assert list(vars(eng)) == ["cfg", "store", "stats"]
    assert type(eng.stats) is dict
    assert list(eng.stats) == STAT_KEYS
    assert all(type(v) is int and v == 0 for v in eng.stats.values())
    eng.note = "engines take attributes"
    assert eng.note == "engines take attributes"


def test_engines_have_their_own_stats_over_a_shared_store():
    store = q.MemStore()
    store.exact["k"] = "remembered"
    a, b = q.ReuseEngine(None, store), q.ReuseEngine(None, store)
    assert a.stats is not b.stats and b.stats["requests"] == 0
    a.stats["requests"] += 1
    assert b.stats["requests"] == 0
    a.exact_mem["k2"] = "new"
    assert b.exact_mem is a.exact_mem and b.exact_mem["k2"] == "new"
    a.sem_mem.append({"q": 1})
    assert b.sem_mem == [{"q": 1}]


# --- ReuseEngine: properties -----------------------------------------------

PROPS = {"docs": "docs", "exact_mem": "exact", "sem_mem": "sem", "corrections": "corrections"}


@pytest.mark.parametrize("prop, attr", PROPS.items())
def test_properties_return_live_containers(prop, attr):
    eng = q.ReuseEngine(None, q.MemStore())
    assert getattr(eng, prop) is getattr(eng.store, attr)
    assert getattr(eng, prop) is getattr(eng, prop)
    replacement = {} if attr != "sem" else q._BoundedList(1)
    setattr(eng.store, attr, replacement)                  # read through store every time
    assert getattr(eng, prop) is replacement
    other = q.MemStore()
    eng.store = other                                      # redirects the properties
    assert getattr(eng, prop) is getattr(other, attr)


@pytest.mark.parametrize("prop", PROPS)
def test_properties_are_read_only(prop):
    eng = q.ReuseEngine()
    with pytest.raises(AttributeError):
        setattr(eng, prop, {})
    with pytest.raises(AttributeError):
        delattr(eng, prop)


@pytest.mark.parametrize("prop, attr", PROPS.items())
def test_property_of_a_store_lacking_the_attribute(prop, attr):
    store = types.SimpleNamespace(**{a: {} for a in PROPS.values() if a != attr})
    eng = q.ReuseEngine(None, store)                       # no check at construction
    with pytest.raises(AttributeError):
        getattr(eng, prop)
    for other_prop, other_attr in PROPS.items():
        if other_attr != attr:
            assert getattr(eng, other_prop) is getattr(store, other_attr)


def test_properties_return_whatever_the_store_holds():
    store = types.SimpleNamespace(docs=42, exact="e", sem=None, corrections=(1,))
    eng = q.ReuseEngine(None, store)
    assert (eng.docs, eng.exact_mem, eng.sem_mem, eng.corrections) == (42, "e", None, (1,))


# --- ReuseEngine: summary --------------------------------------------------

def summary_ref(stats):
    served = stats["requests"]
    reused = stats["exact_reuse"] + stats["semantic_reuse"]
    pct = 100.0 * reused / served if served else 0.0
    avg = stats["context_tokens"] / stats["model_calls"] if stats["model_calls"] else 0.0
    out = {k: stats[k] for k in STAT_KEYS[:-1]}
    out["requests"] = served
    out["calls_avoided_pct"] = round(pct, 1)
    out["avg_context_tokens_per_call"] = round(avg, 1)
    return out


@pytest.mark.parametrize("counters, pct, avg", [
    ({}, 0.0, 0.0),
    ({"requests": 3, "exact_reuse": 1}, 33.3, 0.0),
    ({"requests": 3, "semantic_reuse": 2}, 66.7, 0.0),
    ({"requests": 16, "exact_reuse": 1}, 6.2, 0.0),          # 6.25: half to even
    ({"requests": 16, "semantic_reuse": 3}, 18.8, 0.0),      # 18.75: half to even
    ({"requests": 16, "exact_reuse": 2, "semantic_reuse": 3}, 31.2, 0.0),
    ({"requests": 2000, "exact_reuse": 3}, 0.1, 0.0),        # 0.15 is just below the half
    ({"requests": 2, "exact_reuse": 2, "semantic_reuse": 1}, 150.0, 0.0),   # gateway hits
    ({"requests": 0, "exact_reuse": 5, "semantic_reuse": 4}, 0.0, 0.0),
    ({"requests": 4, "exact_reuse": 4}, 100.0, 0.0),
    ({"model_calls": 3, "context_tokens": 1000}, 0.0, 333.3),
    ({"model_calls": 4, "context_tokens": 1}, 0.0, 0.2),     # 0.25
    ({"model_calls": 4, "context_tokens": 3}, 0.0, 0.8),     # 0.75
    ({"model_calls": 20, "context_tokens": 3}, 0.0, 0.1),    # 0.15
    ({"model_calls": 0, "context_tokens": 50}, 0.0, 0.0),
    ({"model_calls": 7, "context_tokens": 0}, 0.0, 0.0),
])
def test_summary_figures(counters, pct, avg):
    eng = q.ReuseEngine()
    eng.stats.update(counters)
    out = eng.summary()
    assert list(out) == SUMMARY_KEYS
    assert out == summary_ref(eng.stats)
    assert type(out["calls_avoided_pct"]) is float and out["calls_avoided_pct"] == pct
    assert type(out["avg_context_tokens_per_call"]) is float
    assert out["avg_context_tokens_per_call"] == avg
    for key in STAT_KEYS[:-1]:
        assert out[key] == counters.get(key, 0)
    assert "context_tokens" not in out


counts = st.integers(min_value=0, max_value=10**9)


@given(st.fixed_dictionaries({k: counts for k in STAT_KEYS}))
def test_summary_matches_python_arithmetic(counters):
    eng = q.ReuseEngine(None, q.MemStore())
    eng.stats.update(counters)
    out = eng.summary()
    ref = summary_ref(counters)
    assert list(out) == list(ref)
    for key in ref:
        assert same_bits(float(out[key]), float(ref[key])) and type(out[key]) is type(ref[key])


def test_summary_is_a_snapshot():
    eng = q.ReuseEngine()
    eng.stats.update(requests=4, exact_reuse=1)
    first = eng.summary()
    second = eng.summary()
    assert first is not second and first is not eng.stats and first == second
    eng.stats["requests"] += 4
    assert first["requests"] == 4 and first["calls_avoided_pct"] == 25.0
    first["requests"] = 100
    first.clear()
    assert eng.stats["requests"] == 8
    assert eng.summary()["calls_avoided_pct"] == 12.5


def test_summary_reads_the_engine_s_current_record():
    eng = q.ReuseEngine()
    eng.stats = dict.fromkeys(STAT_KEYS, 0) | {"requests": 8, "semantic_reuse": 1, "extra": 5}
    out = eng.summary()
    assert out["requests"] == 8 and out["calls_avoided_pct"] == 12.5 and "extra" not in out
    del eng.stats["reviews"]
    with pytest.raises(KeyError):
        eng.summary()


def test_summary_copies_counter_objects():
    big = 10**40
    eng = q.ReuseEngine()
    eng.stats["escalations"] = big
    assert eng.summary()["escalations"] is big


# --- reference counts and cycles -------------------------------------------

def test_no_reference_leaks_in_reads():
    store = q.MemStore()
    cfg = q.ReuseConfig()
    eng = q.ReuseEngine(cfg, store)
    big = 10**30
    eng.stats["requests"] = big
    eng.stats["exact_reuse"] = 10**29
    tracked = [eng, cfg, store, eng.stats, big, store.docs, store.exact, store.sem,
               store.corrections]
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(1000):
        eng.summary()
        eng.docs, eng.exact_mem, eng.sem_mem, eng.corrections
        eng.cfg, eng.store, eng.stats
    assert [sys.getrefcount(o) for o in tracked] == before


def test_no_reference_leaks_in_helpers_and_constructors(durable):
    durable(None)
    value, extra, text = Marker(), Marker(), "Some Text, here."
    vec = [0.5, 0.25]
    tracked = [value, extra, text, vec, vec[0]]
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(500):
        q.ReuseConfig(n_predict=value, unknown=extra)
        q._norm(text)
        q._sha(text)
        q._cos(vec, vec)
        q.MemStore(value).record_event(value, value, value, value, value, is_new=value)
        q.ReuseEngine(q.ReuseConfig(), q.MemStore())
        q.ReuseEngine()
        q.default_store()
        bl = q._BoundedList(1)
        bl.append(value)
        bl.append(extra)
        del bl
    gc.collect()
    assert [sys.getrefcount(o) for o in tracked] == before


def test_failed_calls_do_not_leak():
    value = Marker()
    before = sys.getrefcount(value)
    for _ in range(200):
        with pytest.raises(TypeError):
            q.ReuseConfig(value)
        with pytest.raises(TypeError):
            q._cos([value], [1.0])
        with pytest.raises(TypeError):
            q.MemStore().record_event(value, value)
    gc.collect()
    assert sys.getrefcount(value) == before


def _collected(build):
    marker = Marker()
    ref = weakref.ref(marker)
    build(marker)
    del marker
    gc.collect()
    return ref() is None


CYCLES = {
    "engine.store = engine": lambda m: _cyclic(lambda e: setattr(e, "store", e), m),
    "engine.cfg = engine": lambda m: _cyclic(lambda e: setattr(e, "cfg", e), m),
    "engine in its own stats": lambda m: _cyclic(lambda e: e.stats.__setitem__("me", e), m),
    "engine in its own memory": lambda m: _cyclic(lambda e: e.exact_mem.__setitem__("me", e), m),
    "engine in semantic memory": lambda m: _cyclic(lambda e: e.sem_mem.append(e), m),
    "config holding itself": lambda m: _config_cycle(m),
    "store holding itself": lambda m: _store_cycle(m),
    "bounded list holding itself": lambda m: _list_cycle(m),
}


def _eng(marker):
    eng = q.ReuseEngine(None, q.MemStore())
    eng.marker = marker
    return eng


def _cyclic(link, marker):
    eng = _eng(marker)
    link(eng)


def _config_cycle(marker):
    cfg = q.ReuseConfig(n_predict=marker)
    cfg.me = cfg


def _store_cycle(marker):
    store = q.MemStore()
    store.docs["me"] = store
    store.marker = marker


def _list_cycle(marker):
    bl = q._BoundedList(5)
    bl.append(bl)
    bl.append(marker)


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES.keys())
def test_reference_cycles_are_collected(build):
    assert _collected(build)


@pytest.mark.parametrize("make", [
    q.ReuseConfig, q.MemStore, lambda: q._BoundedList(1), lambda: q.ReuseEngine(None, q.MemStore()),
], ids=["ReuseConfig", "MemStore", "_BoundedList", "ReuseEngine"])
def test_instances_take_weak_references_like_plain_objects(make):
    obj = make()
    ref = weakref.ref(obj)
    assert ref() is obj
    del obj
    assert ref() is None
    assert "__weakrefoffset__" not in vars(type(make()))


def test_engine_dies_with_its_last_reference():
    eng = q.ReuseEngine(None, q.MemStore())
    eng.store = eng
    ref = weakref.ref(eng)
    del eng
    gc.collect()
    assert ref() is None
