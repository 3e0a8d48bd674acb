"""ReuseConfig and the module's helpers: _sha, _norm, _cos."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import qorvane_reuse as q
from doubles import Marker, same_bits
from reference import DEFAULTS, cos_ref, norm as norm_ref, sha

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
    assert digest == sha(str(text))


def test_sha_of_empty_text():
    assert q._sha("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


@given(st.text())
def test_sha_matches_hashlib(text):
    assert q._sha(text) == sha(text)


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
