"""Run a module's engine tests over every store: import `store_kind` from here.

    from store_table import store_kind  # noqa: F401  (MemStore, SQLite, Redis)

The fixture overrides conftest's "mem" for that module only.
"""

import pytest

KINDS = ["mem", "sqlite", "redis"]


@pytest.fixture(params=KINDS)
def store_kind(request):
    return request.param
