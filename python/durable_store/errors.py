"""The one error a user of the durable store sees, and URL redaction."""

import re

ENV_STORE = "QORVANE_STORE"


class StoreError(Exception):
    """A one-line, user-facing message that names the store; never holds a password."""


_USERINFO = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*://)(?P<userinfo>[^@/?#]*)@")


def redact(url):
    """``url`` with any password in it replaced by ``***``."""
    def repl(m):
        user, sep, _ = m.group("userinfo").partition(":")
        # a lone "secret@" is taken as a password too
        return "%s%s@" % (m.group("scheme"), user + ":***" if sep else "***")

    return _USERINFO.sub(repl, url)


def scrub(text, secrets):
    """``text`` with every secret in ``secrets`` (non-empty strings) replaced by ``***``."""
    for s in secrets:
        if s:
            text = text.replace(s, "***")
    return text


class SpaceMismatch(StoreError):
    """The memory holds embeddings of another space than the one asked for."""
