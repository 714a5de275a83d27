# What the tests share: the reference formulas of the modules' rules, worked
# in NumPy apart from the modules, and the test modules' folder.
import os
import pathlib

import numpy as np
import pytest

import fotrel


def scale_reference(image, factor, divide):
    """lutquot/lutprod: q = v / d (or v * d) in double, plus one half, then
    truncated and limited to 0..65535; NaN gives 0."""
    v = image.astype(np.float64)
    with np.errstate(all="ignore"):
        x = (v / factor if divide else v * factor) + 0.5
        out = np.where(np.isnan(x), 0.0, np.clip(np.trunc(x), 0, 65535))
    return out.astype(np.uint16)


def curve_reference(image, in_low, in_high, out_low, out_high, gamma):
    """lutcurve: clamp to the input range, t = (x - in_low) / range, pow,
    y = q * out_range + out_low, limited to 0..65535 and truncated; NaN
    gives 0."""
    v = image.astype(np.float64)
    with np.errstate(all="ignore"):
        x = np.where(~(v >= in_low), in_low, np.where(v > in_high, in_high, v))
        t = (x - in_low) / (in_high - in_low)
        y = np.power(t, gamma) * (out_high - out_low) + out_low
        limited = np.minimum(np.where(y > 0, y, 0.0), 65535.0)
    return np.trunc(limited).astype(np.uint16)


@pytest.fixture
def echo():
    """The path of qzecho, a test module built beside the suite's others."""
    folder = os.environ.get("FOTREL_TEST_MODULES")
    path = pathlib.Path(folder or "", "qzecho.so")
    if not folder or not path.is_file():
        pytest.skip("the test modules are not built (FOTREL_TEST_MODULES)")
    return str(path)


@pytest.fixture
def always_warn():
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


@pytest.fixture(autouse=True)
def no_arrays_left():
    """Every test leaves the host's live arrays where it found them, once the
    results it kept are gone."""
    import gc
    gc.collect()
    before = fotrel._fotrel.live_arrays()
    yield
    gc.collect()
    assert fotrel._fotrel.live_arrays() == before
