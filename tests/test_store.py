"""The memory store: _BoundedList, MemStore and default_store."""

import weakref

import pytest

import qorvane_reuse as q
from doubles import FakeDurable, Marker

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
