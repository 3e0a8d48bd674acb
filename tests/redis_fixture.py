"""A real redis-server for tests, started on a free loopback port and stopped afterwards.

    from redis_fixture import RedisServer

    with RedisServer(tmp_path) as srv:          # or srv = RedisServer(dir).start() ... srv.stop()
        url = srv.url(namespace="t1")           # redis://127.0.0.1:PORT/0?namespace=t1
        srv.restart()                           # stop and start again on the same port and data

The server keeps its data in an append-only file in ``dir`` (``fsync`` is
its appendfsync: "everysec" by default, "always" to sync every write), so a
restart keeps what was written.  ``password=`` turns on
authentication.  The ``redis_server`` fixture in conftest.py hands out one
server per test session (``flush()`` between uses); tests that need their own
(to restart it, or with a password) make one with ``RedisServer``.
"""

import os
import shutil
import socket
import subprocess
import time

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def have_redis():
    return os.access(REDIS_SERVER, os.X_OK)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __init__(self, workdir, password=None, port=None, fsync="everysec"):
        self.dir = str(workdir)
        os.makedirs(self.dir, exist_ok=True)
        self.password = password
        self.port = port or free_port()
        self.fsync = fsync
        self.proc = None

    def url(self, namespace=None, password=None):
        """The URL with this server's password, or with ``password`` when given."""
        pw = password if password is not None else self.password
        auth = ":%s@" % pw if pw else ""
        url = "redis://%s127.0.0.1:%d/0" % (auth, self.port)
        return url + ("?namespace=%s" % namespace if namespace else "")

    def start(self, timeout=10.0):
        args = [REDIS_SERVER, "--bind", "127.0.0.1", "--port", str(self.port), "--dir", self.dir,
                "--save", "", "--appendonly", "yes", "--appendfsync", self.fsync,
                "--daemonize", "no", "--protected-mode", "no", "--loglevel", "warning",
                "--logfile", os.path.join(self.dir, "redis.log")]
        if self.password:
            args += ["--requirepass", self.password]
        # the server is not ours to sanitize: no preloaded runtimes from a sanitizer run
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("redis-server exited with %s; see %s/redis.log" % (self.proc.returncode, self.dir))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                    s.sendall(b"PING\r\n")
                    reply = s.recv(64)
                    if reply.startswith((b"+PONG", b"-NOAUTH")):
                        return self
            except OSError:
                pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("redis-server did not answer on port %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # SIGTERM: redis-server flushes its append-only file and exits
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()

    def client(self):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, password=self.password)

    def flush(self):
        c = self.client()
        try:
            c.flushall()
        finally:
            c.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
