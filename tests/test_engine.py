"""The engine object: construction, properties, summary, references and cycles."""

import gc
import sys
import types
import weakref

import pytest
from hypothesis import given, strategies as st

import qorvane_reuse as q
from doubles import FakeDurable, Falsy, Marker, same_bits
from reference import DEFAULTS

STAT_KEYS = ["requests", "model_calls", "exact_reuse", "semantic_reuse", "reviews",
             "escalations", "corrections_applied", "context_tokens"]
SUMMARY_KEYS = STAT_KEYS[:-1] + ["calls_avoided_pct", "avg_context_tokens_per_call"]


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
