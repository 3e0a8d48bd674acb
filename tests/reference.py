"""Plain-Python statements of the engine's numeric rules, for comparison."""
import math


def cos_ref(a, b):
    """Compensated (Neumaier) dot product over the common length."""
    s = c = 0.0
    for x, y in zip(a, b):
        p = x * y
        t = s + p
        if abs(s) >= abs(p):
            c += (s - t) + p
        else:
            c += (p - t) + s
        s = t
    return s + c if c and math.isfinite(c) else s
