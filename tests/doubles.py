"""Small stand-ins and comparisons shared by the tests of the module's classes."""
import math
import struct


class Falsy:
    def __bool__(self):
        return False

    def __repr__(self):
        return "Falsy()"


class Marker:
    """A weak-referenceable object hung inside a cycle to see whether it is freed."""


class FakeDurable:
    """Stands in for durable_store.DurableStore; counts the stores made."""
    made = 0

    def __init__(self):
        FakeDurable.made += 1
        self.docs, self.exact, self.sem, self.corrections = {}, {}, [], {}


def same_bits(a, b):
    """Equal floats to the bit (NaNs of any payload equal); other types must match too."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and struct.pack("<d", a) == struct.pack("<d", b)
