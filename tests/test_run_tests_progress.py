"""tools/lib.sh's heartbeat: a line whenever a test layer has been quiet for
an interval, none while it writes, and the layer's exit status kept."""

import subprocess
from pathlib import Path

LIB = Path(__file__).resolve().parent.parent / "tools" / "lib.sh"


def heartbeat(command: str):
    script = 'source "%s"; QV_HEARTBEAT=1 heartbeat "layer x" bash -c %s' % (
        LIB, "'%s'" % command)
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)


def test_a_quiet_layer_gets_a_line_per_quiet_interval():
    r = heartbeat("sleep 2.5; exit 3")
    assert r.returncode == 3
    lines = r.stderr.splitlines()
    assert 1 <= len(lines) <= 2
    assert lines == ["   ... layer x: still running, %ds" % n for n in range(1, len(lines) + 1)]


def test_a_layer_that_writes_gets_no_line():
    r = heartbeat("for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.3; done")
    assert r.returncode == 0
    assert r.stderr == ""
    assert r.stdout.split() == [str(i) for i in range(1, 9)]  # passed through
