"""What importing qorvane_reuse does: the module body and the shared object.

The module body runs once per interpreter, so every import-time case runs in a
fresh interpreter with small stand-ins for the optional outside modules
(durable_store, qv_contract) written next to it and put on PYTHONPATH.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import qorvane_reuse

MODULE_NAMES = [
    "os", "json", "math", "hashlib", "urllib",
    "_SEM_MAX", "qv",
    "ReuseConfig", "_sha", "_norm", "_cos", "_BoundedList", "MemStore",
    "default_store", "ReuseEngine",
]

# Runs after `import qorvane_reuse` in the fresh interpreter.  Prints one JSON
# line: the import's outcome, and what the module bound.
PROBE = textwrap.dedent("""
    import builtins, json, os, sys
    builtins.IMPORT_LOG = []
    try:
        import qorvane_reuse as q
    except BaseException as exc:
        print(json.dumps({"error": type(exc).__name__, "log": builtins.IMPORT_LOG}))
        raise SystemExit(0)
    sem_max = q._SEM_MAX
    os.environ["QV_SEM_MAX"] = "4242"
    q_sem_max_before = q._SEM_MAX
    q._SEM_MAX = 31337
    print(json.dumps({
        "error": None,
        "log": builtins.IMPORT_LOG,
        "names": [k for k in vars(q) if not (k.startswith("__") and k.endswith("__"))],
        "sem_max": repr(sem_max),
        "sem_max_type": type(sem_max).__name__,
        "sem_max_is_durable": "durable_store" in sys.modules
            and vars(sys.modules["durable_store"]).get("SEM_MAX", vars) is sem_max,
        "qv": None if q.qv is None else q.qv.__name__,
        "qv_is_contract": q.qv is sys.modules.get("qv_contract"),
        "memstore_cap": repr(q.MemStore().sem._cap),
        "default_store_cap": repr(getattr(getattr(q.default_store(), "sem", None), "_cap", None)),
    }))
""")


def _module(body):
    return textwrap.dedent(body)


def _logging_module(name, body=""):
    """A stand-in that notes its import in builtins.IMPORT_LOG, then runs body."""
    return _module(f"import builtins\nbuiltins.IMPORT_LOG.append({name!r})\n") + _module(body)


@pytest.fixture
def fresh_import(tmp_path):
    """Import qorvane_reuse in a new interpreter and report what it bound.

    files: module file name -> source, written into a directory on PYTHONPATH.
    env:   QV_SEM_MAX (None: unset).
    """
    def run(files=None, sem_env=None):
        for name, src in (files or {}).items():
            (tmp_path / name).write_text(src)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QV_SEM_MAX", "PYTHONPATH", "PYTHONSTARTUP")}
        env["PYTHONPATH"] = str(tmp_path)
        if sem_env is not None:
            env["QV_SEM_MAX"] = sem_env
        proc = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])
    return run


# --- capacity of semantic memory -------------------------------------------

@pytest.mark.parametrize("text, expected", [
    (None, 10000),
    (" 250 ", 250),
    ("\t42\n", 42),
    ("0", 0),
    ("-3", -3),
    ("+5", 5),
    ("-0", 0),
    ("1_000", 1000),
    ("007", 7),
    ("\u0663\u0660", 30),              # non-ASCII decimal digits, as int() takes them
    ("\u3000 12 \u2003", 12),         # Unicode white space around the digits
    ("123456789012345678901234567890", 123456789012345678901234567890),
])
def test_sem_max_from_environment(fresh_import, text, expected):
    out = fresh_import(sem_env=text)
    assert out["error"] is None
    assert out["sem_max"] == repr(expected)
    assert out["sem_max_type"] == "int"
    assert out["memstore_cap"] == repr(expected)
    assert out["default_store_cap"] == repr(expected)


@pytest.mark.parametrize("text", [
    "abc", "1.5", "", " ", "0x10", "1__0", "_1", "1_", "1e3", "12 3", "+-1", "٣.",
])
def test_sem_max_text_that_is_no_integer_fails_the_import(fresh_import, text):
    with pytest.raises(ValueError):
        int(text)
    out = fresh_import(sem_env=text)
    assert out["error"] == "ValueError"


def test_sem_max_failure_stops_before_the_contract_module(fresh_import):
    out = fresh_import({"qv_contract.py": _logging_module("qv_contract")}, sem_env="abc")
    assert out == {"error": "ValueError", "log": []}


@pytest.mark.parametrize("sem_max_src, sem_env, expected_repr, expected_type", [
    ("SEM_MAX = 7", None, "7", "int"),
    ("SEM_MAX = 7", "abc", "7", "int"),              # QV_SEM_MAX is not read at all
    ("SEM_MAX = 7", "250", "7", "int"),
    ("SEM_MAX = 2.5", None, "2.5", "float"),         # bound unchanged, no conversion
    ("SEM_MAX = '12'", "abc", "'12'", "str"),
    ("SEM_MAX = None", None, "None", "NoneType"),
    ("SEM_MAX = -1", None, "-1", "int"),
])
def test_sem_max_from_durable_store(fresh_import, sem_max_src, sem_env, expected_repr,
                                    expected_type):
    out = fresh_import({"durable_store.py": sem_max_src + "\n"}, sem_env=sem_env)
    assert out["error"] is None
    assert out["sem_max"] == expected_repr
    assert out["sem_max_type"] == expected_type
    assert out["sem_max_is_durable"] is True
    assert out["memstore_cap"] == expected_repr


DURABLE_FALLBACKS = {
    "lacks SEM_MAX": "OTHER = 5\n",
    "import raises ValueError": "raise ValueError('broken')\n",
    "import raises ImportError": "import no_such_module_for_qorvane_tests\n",
    "import raises RuntimeError": "raise RuntimeError('broken')\n",
    "getattr raises LookupError": "def __getattr__(name):\n    raise LookupError(name)\n",
    "sets env then fails": "import os\nos.environ['QV_SEM_MAX'] = '77'\nraise OSError('late')\n",
}


@pytest.mark.parametrize("src", DURABLE_FALLBACKS.values(), ids=DURABLE_FALLBACKS.keys())
@pytest.mark.parametrize("sem_env", [None, "250"])
def test_sem_max_falls_back_when_durable_store_fails(fresh_import, src, sem_env):
    out = fresh_import({"durable_store.py": src}, sem_env=sem_env)
    assert out["error"] is None
    if "QV_SEM_MAX" in src:                 # the environment is read after the attempt
        assert out["sem_max"] == "77"
    else:
        assert out["sem_max"] == ("10000" if sem_env is None else sem_env)
    assert out["memstore_cap"] == out["sem_max"]


FAILED_IMPORTS = textwrap.dedent("""
    import json, sys
    def counts():
        return [sys.getrefcount(json.loads), sys.getrefcount(json.dumps)]
    seen = []
    for _ in range(12):
        try:
            import qorvane_reuse
        except ValueError:
            pass
        sys.modules.pop("qorvane_reuse", None)
        seen.append(counts())
    print(json.dumps(seen))
""")


def test_a_failed_import_keeps_nothing(tmp_path):
    # The import fails after the module body has taken json.loads and
    # json.dumps; trying again must not leave references behind.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSTARTUP")}
    env["QV_SEM_MAX"] = "abc"
    proc = subprocess.run([sys.executable, "-c", FAILED_IMPORTS], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    assert seen[-1] == seen[1], seen


# --- the contract module ---------------------------------------------------

CONTRACT_CASES = {
    "absent": (None, None),
    "present": ("X = 1\n", "qv_contract"),
    "import raises ValueError": ("raise ValueError('broken')\n", None),
    "import raises ImportError": ("from os import no_such_name\n", None),
    "import raises ZeroDivisionError": ("1 / 0\n", None),
}


@pytest.mark.parametrize("src, expected_qv", CONTRACT_CASES.values(), ids=CONTRACT_CASES.keys())
def test_contract_module_bound_or_none(fresh_import, src, expected_qv):
    files = {} if src is None else {"qv_contract.py": src}
    out = fresh_import(files)
    assert out["error"] is None
    assert out["qv"] == expected_qv
    if expected_qv:
        assert out["qv_is_contract"] is True


NOT_EXCEPTION_FAMILY = {
    "KeyboardInterrupt": "raise KeyboardInterrupt\n",
    "SystemExit": "raise SystemExit(3)\n",
    "GeneratorExit": "raise GeneratorExit\n",
}


@pytest.mark.parametrize("module", ["durable_store", "qv_contract"])
@pytest.mark.parametrize("exc_name", NOT_EXCEPTION_FAMILY)
def test_import_fails_with_interrupts_from_outside_modules(fresh_import, module, exc_name):
    out = fresh_import({module + ".py": NOT_EXCEPTION_FAMILY[exc_name]})
    assert out["error"] == exc_name


def test_interrupt_from_durable_store_getattr_fails_the_import(fresh_import):
    src = "def __getattr__(name):\n    raise KeyboardInterrupt\n"
    assert fresh_import({"durable_store.py": src})["error"] == "KeyboardInterrupt"


def test_durable_store_is_tried_before_the_contract_module(fresh_import):
    out = fresh_import({
        "durable_store.py": _logging_module("durable_store", "SEM_MAX = 3\n"),
        "qv_contract.py": _logging_module("qv_contract"),
    })
    assert out["error"] is None
    assert out["log"][:2] == ["durable_store", "qv_contract"]
    assert out["qv"] == "qv_contract"


def test_interrupt_from_durable_store_stops_before_the_contract_module(fresh_import):
    out = fresh_import({
        "durable_store.py": _logging_module("durable_store", "raise KeyboardInterrupt\n"),
        "qv_contract.py": _logging_module("qv_contract"),
    })
    assert out == {"error": "KeyboardInterrupt", "log": ["durable_store"]}


# --- names the module leaves behind ----------------------------------------

def test_module_binds_names_in_order(fresh_import):
    out = fresh_import()
    assert out["names"] == MODULE_NAMES


def test_module_dict_order_in_this_interpreter():
    names = [k for k in vars(qorvane_reuse) if not (k.startswith("__") and k.endswith("__"))]
    assert names == MODULE_NAMES


@pytest.mark.parametrize("name", ["os", "json", "math", "hashlib", "urllib"])
def test_standard_modules_are_the_interpreter_s(name):
    assert getattr(qorvane_reuse, name) is sys.modules[name]


def test_urllib_request_is_loaded():
    import urllib.request
    assert qorvane_reuse.urllib.request is urllib.request


def test_defaults_fixed_at_import_survive_rebinding(fresh_import):
    # PROBE sets QV_SEM_MAX and rebinds _SEM_MAX before building a MemStore.
    out = fresh_import(sem_env="250")
    assert out["memstore_cap"] == "250"
    assert out["default_store_cap"] == "250"


def test_memstore_default_ignores_later_rebinding(monkeypatch):
    cap = qorvane_reuse.MemStore().sem._cap
    monkeypatch.setattr(qorvane_reuse, "_SEM_MAX", 3)
    monkeypatch.setenv("QV_SEM_MAX", "4")
    assert qorvane_reuse.MemStore().sem._cap == cap


ENGINE_MEMBERS = [
    "__init__", "docs", "exact_mem", "sem_mem", "corrections", "_embed", "_call",
    "ingest", "_route_context", "_apply_correction", "correct", "_event", "ask",
    "gateway_recall", "gateway_learn", "summary",
]


def test_engine_defines_its_members_in_order():
    names = [k for k in vars(qorvane_reuse.ReuseEngine) if k in ENGINE_MEMBERS]
    assert names == ENGINE_MEMBERS


# --- docstrings and the typed stub ------------------------------------------

def _own_objects():
    """The module, its classes and functions, and the classes' own members."""
    yield "qorvane_reuse", qorvane_reuse
    for name in MODULE_NAMES[7:]:
        obj = getattr(qorvane_reuse, name)
        yield name, obj
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if not member.startswith("__"):
                    # a static method as the class hands it out, not its wrapper
                    yield f"{name}.{member}", getattr(value, "__func__", value)


def test_no_docstrings_on_the_module_surface():
    # The help lives in the typed stub, not in the objects.
    carrying = [name for name, obj in _own_objects() if obj.__doc__ is not None]
    assert carrying == []


def test_callables_keep_their_signatures():
    import inspect
    sigs = {name: str(inspect.signature(obj)) for name, obj in _own_objects()
            if callable(obj) and name != "qorvane_reuse"}
    assert sigs["_sha"] == "(s, /)"
    assert sigs["ReuseEngine"] == "(config=None, store=None)"
    assert sigs["ReuseEngine.ask"] == "(self, /, question, doc_id=None, context=None)"
    assert sigs["ReuseEngine.correct"] == "(self, /, original_claim, corrected_claim, scope='similar')"
    assert sigs["_BoundedList.append"] == "(self, item, /)"


def test_typed_stub_matches_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "qorvane_reuse"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_type_checkers_find_the_stub(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(
        "import qorvane_reuse\n"
        "reveal_type(qorvane_reuse.ReuseEngine().summary()['calls_avoided_pct'])\n"
        "qorvane_reuse._sha(3)\n")
    proc = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "use.py"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert 'Revealed type is "float"' in proc.stdout, proc.stdout
    assert 'Argument 1 to "_sha" has incompatible type "int"; expected "str"' in proc.stdout


# --- the shared object -----------------------------------------------------

@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_shared_object_exports_only_the_init_entry():
    proc = subprocess.run(["nm", "-D", "--defined-only", qorvane_reuse.__file__],
                          capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in proc.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_qorvane_reuse"]
