"""The store URL forms.

    sqlite:///abs/path/memory.db[?synchronous=normal|full&namespace=NAME&events=N&timeout=S]
    sqlite:relative/path.db                (relative to the working directory)
    redis://[[user]:password@]host[:port][/db][?namespace=NAME&events=N]
    rediss://...                           (the same over TLS)
    unix:///path/to/redis.sock[?db=N&namespace=NAME]

``namespace`` keeps several memories apart in one file or one Redis database
(default "default"); ``events`` bounds the event log (default 100000 newest
events; 0 keeps none); ``synchronous`` is SQLite's durability setting (see
the README); ``timeout`` is how long a busy SQLite file is waited for
(default 30 s).  Any other query parameter of a Redis URL is redis-py's own.
"""

import re
from dataclasses import dataclass, field
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit, urlunsplit

from .errors import StoreError, redact

DEFAULT_NAMESPACE = "default"
DEFAULT_EVENTS = 100_000
_OURS = ("namespace", "events", "synchronous", "timeout")
_NAMESPACE = re.compile(r"^[A-Za-z0-9._-]{1,64}$")


@dataclass
class StoreURL:
    kind: str                  # "sqlite" or "redis"
    display: str               # the URL with any password masked
    namespace: str
    events_max: int
    path: str = ""             # sqlite: the file
    synchronous: str = "NORMAL"
    timeout: float = 30.0
    redis_url: str = ""        # redis: the URL for redis-py, without our own parameters
    secrets: list = field(default_factory=list)


def _int(name, text, display):
    try:
        v = int(text)
    except ValueError:
        raise StoreError("memory store %s: %s=%r is not a whole number" % (display, name, text)) from None
    if v < 0:
        raise StoreError("memory store %s: %s must not be negative" % (display, name))
    return v


def parse(url, namespace=None):
    if not isinstance(url, str) or not url.strip():
        raise StoreError("no memory store URL given")
    url = url.strip()
    display = redact(url)
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    query = parse_qsl(parts.query, keep_blank_values=True)
    ours = {k: v for k, v in query if k in _OURS}
    ns = namespace or ours.get("namespace") or DEFAULT_NAMESPACE
    if not _NAMESPACE.match(ns):
        raise StoreError("memory store %s: namespace %r must be 1-64 letters, digits, '.', '_' or '-'"
                         % (display, ns))
    events = _int("events", ours["events"], display) if "events" in ours else DEFAULT_EVENTS
    secrets = [unquote(parts.password)] if parts.password else []
    if parts.username and not parts.password and scheme != "sqlite":
        secrets.append(unquote(parts.username))
    if scheme == "sqlite":
        path = url[len("sqlite:"):].split("?", 1)[0]
        if path.startswith("//"):
            # sqlite:///abs/path -> /abs/path ; sqlite://host/... is not a file
            if not path.startswith("///"):
                raise StoreError("memory store %s: write sqlite:///absolute/path.db or sqlite:relative.db"
                                 % display)
            path = "/" + path.lstrip("/")
        path = unquote(path)
        if not path:
            raise StoreError("memory store %s names no file" % display)
        sync = ours.get("synchronous", "normal").upper()
        if sync not in ("NORMAL", "FULL", "EXTRA"):
            raise StoreError("memory store %s: synchronous must be normal, full or extra" % display)
        timeout = float(_int("timeout", ours["timeout"], display)) if "timeout" in ours else 30.0
        return StoreURL("sqlite", display, ns, events, path=path, synchronous=sync, timeout=timeout)
    if scheme in ("redis", "rediss", "unix"):
        rest = [(k, v) for k, v in query if k not in _OURS]
        redis_url = urlunsplit((parts.scheme, parts.netloc, parts.path, urlencode(rest), ""))
        return StoreURL("redis", display, ns, events, redis_url=redis_url, secrets=secrets)
    raise StoreError("memory store %s: unknown kind %r (use sqlite:///path.db or redis://host:port/db)"
                     % (display, parts.scheme or url))
