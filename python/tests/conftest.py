# What the tests share: the reference formulas of the modules' rules, worked
# in NumPy apart from the modules, the test modules' folder, one scratch
# folder for the run, and skips that fail under CI.
import os
import pathlib
import shutil
import tempfile

import numpy as np
import pytest

import fotrel


def under_ci():
    return os.environ.get("CI") == "true"


def require(module):
    """The module, imported; where it is missing, the calling test file is
    skipped, or under CI (CI=true), where scripts/install-deps.sh has
    installed it, the import fails."""
    if under_ci():
        import importlib
        return importlib.import_module(module)
    return pytest.importorskip(module, reason=f"{module} is missing "
                               "(scripts/install-deps.sh installs it)")


def pytest_configure(config):
    """Everything the run writes to the temporary folder (pytest's tmp_path,
    the cluster workers' space, what the tested code makes) goes into one
    folder $TMPDIR/qztest-python-XXXXXX, removed at the end, as the C++
    tests keep theirs. Worker processes inherit it through TMPDIR."""
    scratch = tempfile.mkdtemp(prefix="qztest-python-")
    config._qz_scratch = (scratch, os.environ.get("TMPDIR"), tempfile.tempdir)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = scratch


def pytest_unconfigure(config):
    scratch, tmpdir, tempdir = getattr(config, "_qz_scratch", (None, None, None))
    if scratch is None:
        return
    if tmpdir is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = tmpdir
    tempfile.tempdir = tempdir
    shutil.rmtree(scratch, ignore_errors=True)


def pytest_sessionfinish(session, exitstatus):
    # ctest counts pytest's "no test collected" (5) as a skip; under CI a
    # file that collects nothing has lost its tests.
    if under_ci() and exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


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
        reason = "the test modules are not built (FOTREL_TEST_MODULES)"
        if under_ci():
            pytest.fail(reason)
        pytest.skip(reason)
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
