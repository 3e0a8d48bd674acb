"""The semantic index as a process sees it: the thread cap from the
environment and the affinity mask, a fork with the pool running, and dict
watchers taken away by other code. Each case runs in a child interpreter,
which prints what it saw as JSON on its last line.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent(
    """
    import json, os, random, sys
    sys.path.insert(0, sys.argv[1])
    import qorvane_reuse as qr
    from test_sem_index import World
    OPTIONS = qr._BoundedList._index_options

    def world(n=400, dim=16, seed=3):
        rnd = random.Random(seed)
        w = World()
        for _ in range(n):
            w.add([rnd.uniform(-1, 1) for _ in range(dim)], "d")
        return w, [rnd.uniform(-1, 1) for _ in range(dim)]
    """
)


def run_child(body, env=None, timeout=120, before=""):
    full_env = {k: v for k, v in os.environ.items() if k != "QV_SEM_THREADS"}
    full_env.update(env or {})
    code = textwrap.dedent(before) + PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code, HERE], env=full_env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


CORES = len(os.sched_getaffinity(0))


@pytest.mark.parametrize("value, cap", [("1", 1), ("3", 3), ("", None), ("0", None), ("many", None), ("-2", None)])
def test_thread_cap_from_the_environment(value, cap):
    out = run_child(
        """
        OPTIONS(min_values=0)  # split even this small pass
        w, q = world()
        w.check(q)
        print(json.dumps(OPTIONS()))
        """, env={"QV_SEM_THREADS": value})
    assert out["threads"] == (cap or 0)
    assert out["last_threads"] == min(cap or CORES, CORES)


@pytest.mark.skipif(CORES < 3, reason="needs three processors")
def test_threads_stay_within_the_affinity_mask():
    out = run_child(
        """
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        OPTIONS(min_values=0)
        w, q = world()
        w.check(q)
        print(json.dumps(OPTIONS()))
        """)
    assert out["cores"] == 2
    assert out["last_threads"] == 2


def test_below_the_crossover_one_thread_does_it_all():
    out = run_child(
        """
        w, q = world(n=100)
        w.check(q)
        small = OPTIONS()
        w, q = world(n=10000, dim=128)
        w.check(q)
        print(json.dumps([small, OPTIONS()]))
        """)
    small, large = out
    assert small["last_threads"] == 1 and small["last_chunks"] == 1
    assert large["last_threads"] == min(CORES, 10000 * 128 // large["min_values"])


def test_a_forked_child_searches_with_threads_of_its_own():
    out = run_child(
        """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: that is the point
        OPTIONS(min_values=0)
        w, q = world()
        w.check(q)
        assert OPTIONS()["last_threads"] > 1 or OPTIONS()["cores"] == 1
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                w.add([0.5] * 16, "d")
                w.check(q)
                w.check([0.5] * 16)
                code = 0 if OPTIONS()["last_chunks_run"] == OPTIONS()["last_chunks"] else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        w.check(q)
        print(json.dumps({"child": os.waitstatus_to_exitcode(status)}))
        """, timeout=60)
    assert out["child"] == 0


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with CPython 3.12")
@pytest.mark.parametrize("how", ["all_taken", "ours_cleared", "ours_cleared_and_reused"])
def test_watchers_taken_away(how):
    # Other code may hold every watcher id there is, or (through the C API)
    # clear ours and even hand its id to another callback. The index must
    # notice before it trusts a watched entry again.
    out = run_child(
        f"""
        how = {how!r}
        if how != "all_taken":
            _testcapi = sys.modules["_testcapi"]
        w, q = world(n=50)
        w.check(q)
        before = OPTIONS()["proof"]
        if how != "all_taken":
            _testcapi.clear_dict_watcher(OPTIONS()["watcher"])
            if how == "ours_cleared_and_reused":
                _testcapi.add_dict_watcher(1)  # a callback that only raises (printed, not propagated)
        # Changes the watcher would have reported: the best entry's vector
        # becomes the query itself, and another entry loses its vector.
        best = w.check(q)
        best["q_emb"][:] = [0.0] * 16
        w.sem[7]["q_emb"] = list(q)
        w.sem[9].pop("q_emb")
        w.check(q)
        w.sem[9]["q_emb"] = [0.0] * 16
        assert w.check(q) is w.sem[7]
        print(json.dumps({{"before": before, "after": OPTIONS()["proof"]}}))
        """, before=f"""
        import json, sys
        try:
            import _testcapi
        except ImportError:
            print(json.dumps({{"skip": "no _testcapi"}}))
            raise SystemExit(0)
        if {how!r} == "all_taken":  # before qorvane_reuse registers its own
            try:
                while True:
                    _testcapi.add_dict_watcher(0)
            except RuntimeError:
                pass
        """)
    if "skip" in out:
        pytest.skip(out["skip"])
    fallback = "version" if sys.version_info < (3, 14) else "off"
    assert out["before"] == (fallback if how == "all_taken" else "watch")
    assert out["after"] == fallback


def test_shared_engine_under_concurrent_rewrites_with_every_pass_split():
    # The threaded stress run of test_stress, with every search's first pass
    # split over the worker threads however small it is.
    from test_stress import WORKLOAD
    marker = "import qorvane_reuse as qr\n"
    assert marker in WORKLOAD
    code = WORKLOAD.replace(marker, marker + "qr._BoundedList._index_options(min_values=0)\n", 1)
    seconds = os.environ.get("QV_STRESS_SECONDS", "4")
    proc = subprocess.run([sys.executable, "-c", code, HERE, seconds], capture_output=True, text=True,
                          timeout=float(seconds) + 120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-4000:]}"
    assert "survived" in proc.stdout
