"""API keys: which namespace a bearer key opens.

The key file has one key per line, as ``NAMESPACE CREDENTIAL``; blank lines
and lines starting with '#' are ignored.  The credential is best written as
``sha256:`` followed by the 64 hex digits of the key's SHA-256 digest
(``printf %s "$KEY" | sha256sum``), so the file never holds a usable key; a
key written in the clear is accepted, digested at once and never kept.

A presented key is digested and compared with every stored digest in constant
time (``hmac.compare_digest``), all of them every time, so the time taken
tells nothing about which key, or how much of one, matched.  Keys appear in
no message and no log.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import re
import stat
import sys

from .errors import ApiError
from .tenants import NAME_RE

_HEX64 = re.compile(r"[0-9a-fA-F]{64}\Z")


class KeyFileError(Exception):
    pass


def digest(key: str) -> bytes:
    return hashlib.sha256(key.encode("utf-8")).digest()


class KeyRing:
    def __init__(self, entries: list[tuple[bytes, str]]):
        self._entries = list(entries)

    @classmethod
    def load(cls, path: str, warn=sys.stderr) -> "KeyRing":
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            mode = os.stat(path).st_mode
        except (OSError, UnicodeDecodeError) as e:
            raise KeyFileError("cannot read the key file %s: %s" % (path, getattr(e, "strerror", e)))
        entries: list[tuple[bytes, str]] = []
        clear = 0
        for n, raw in enumerate(lines, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) != 2:
                raise KeyFileError("%s line %d: expected 'NAMESPACE CREDENTIAL'" % (path, n))
            name, cred = parts
            if not NAME_RE.match(name):
                raise KeyFileError("%s line %d: invalid namespace %r" % (path, n, name))
            if cred.lower().startswith("sha256:"):
                hexd = cred[7:]
                if not _HEX64.match(hexd):
                    raise KeyFileError("%s line %d: sha256: needs 64 hex digits" % (path, n))
                d = bytes.fromhex(hexd)
            else:
                d = digest(cred)
                clear += 1
            for other, other_name in entries:
                if hmac.compare_digest(other, d):
                    raise KeyFileError("%s line %d: a key listed twice (for %s and %s)"
                                       % (path, n, other_name, name))
            entries.append((d, name))
        if not entries:
            raise KeyFileError("%s holds no key" % path)
        if clear and mode & (stat.S_IRGRP | stat.S_IROTH):
            warn.write("qorvane: %s holds %d key(s) in the clear and is readable by others; "
                       "write them as sha256:<digest> or chmod 600 it\n" % (path, clear))
        return cls(entries)

    def namespace_for(self, key: str) -> str | None:
        d = digest(key)
        found = None
        for stored, name in self._entries:
            if hmac.compare_digest(stored, d) and found is None:
                found = name
        return found

    def namespaces(self) -> frozenset:
        return frozenset(name for _, name in self._entries)


def bearer(header: str | None) -> str:
    """The key of an Authorization header; 401 when there is none."""
    if header:
        scheme, _, value = header.strip().partition(" ")
        if scheme.lower() == "bearer" and value.strip():
            return value.strip()
    raise ApiError(401, "an API key is required (Authorization: Bearer KEY)", "authentication_error",
                   {"WWW-Authenticate": "Bearer"})
