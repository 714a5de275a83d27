# fotrel.dask on a cluster of worker processes: the NumPy path's results,
# block by block in any chunking, with the result's dtype and a module's
# refusal known before anything is computed.
import numpy as np
import pytest
from conftest import require

da = require("dask.array")
distributed = require("distributed")
dask = require("dask")

import fotrel  # noqa: E402
import fotrel.dask  # noqa: E402

rng = np.random.default_rng(11)
IMAGE = rng.integers(0, 65536, size=(61, 47), dtype=np.uint16)
PLANES = rng.integers(0, 65536, size=(29, 31, 3), dtype=np.uint16)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


# (name, dask call, NumPy call) on the arrays above
CASES = {
    "lutquot": (lambda x: fotrel.dask.lutquot(da.from_array(x, chunks=(16, 13)), 3.0),
                lambda x: fotrel.lutquot(x, 3.0), IMAGE),
    "lutprod_planes": (lambda x: fotrel.dask.lutprod(da.from_array(x, chunks=(10, 9, 1)),
                                                     [1, 2, 4]),
                       lambda x: fotrel.lutprod(x, [1, 2, 4]), PLANES),
    "lutcurve": (lambda x: fotrel.dask.lutcurve(da.from_array(x, chunks=(7, 50)), 1000, 50000,
                                                0, 65535, 0.7),
                 lambda x: fotrel.lutcurve(x, 1000, 50000, 0, 65535, 0.7), IMAGE),
    "lutcurve_planes": (lambda x: fotrel.dask.lutcurve(da.from_array(x, chunks=(8, 8, 2)),
                                                       [0] * 3, [65535] * 3, [0] * 3,
                                                       [65535, 1000, 9], [1, 2, 0.5]),
                        lambda x: fotrel.lutcurve(x, [0] * 3, [65535] * 3, [0] * 3,
                                                  [65535, 1000, 9], [1, 2, 0.5]), PLANES),
    "pixquot_unaligned_chunks": (
        lambda x: fotrel.dask.pixquot(da.from_array(x, chunks=(20, 20)),
                                      da.from_array(x[::-1] | 1, chunks=(9, 31))),
        lambda x: fotrel.pixquot(x, x[::-1] | 1), IMAGE),
    "pixquot_numpy_divisor": (
        lambda x: fotrel.dask.pixquot(da.from_array(x, chunks=(30, 30, 3)), x | 1),
        lambda x: fotrel.pixquot(x, x | 1), PLANES),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_cluster_gives_the_numpy_results(client, case):
    on_dask, on_numpy, source = case
    lazy = on_dask(source)
    expected = on_numpy(source)
    assert lazy.dtype == expected.dtype and lazy.shape == expected.shape
    if lazy.ndim == 3:
        assert lazy.chunks[2] == (3,)
    np.testing.assert_array_equal(client.compute(lazy).result(), expected)


def never(shape, dtype):
    def fail():
        raise AssertionError("computed")
    return da.from_delayed(dask.delayed(fail)(), shape=shape, dtype=dtype)


def test_dtype_and_refusals_without_computing():
    assert fotrel.dask.pixquot(never((5, 4), bool), never((5, 4), bool)).dtype == np.float64
    assert fotrel.dask.pixquot(never((5, 4), np.int8), never((5, 4), np.int8)).dtype == np.int8
    assert fotrel.dask.lutquot(never((5, 4, 3), np.uint16), [1, 2, 3]).dtype == np.uint16
    with pytest.raises(fotrel.ModuleError, match="uint16"):
        fotrel.dask.lutquot(never((5, 4), np.float64), 2.0)
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.dask.pixquot(never((5, 4), np.uint8), never((5, 3), np.uint8))
    assert raised.value.identifier == "Fotrel:pixquot:sizeMismatch"
    for dividend, divisor in [(never((5, 4), np.float64), 2.0),
                              (never((5, 4), np.uint8), never((4, 5), np.uint8)),
                              (never((5, 4), np.uint8), never((5, 4, 2), np.uint8))]:
        with pytest.raises(fotrel.ModuleError) as raised:
            fotrel.dask.pixquot(dividend, divisor)
        assert raised.value.identifier == "Fotrel:pixquot:sizeMismatch"
    trailing = fotrel.dask.pixquot(da.ones((5, 4), np.uint8, chunks=2),
                                   da.ones((5, 4, 1), np.uint8, chunks=3))
    assert trailing.shape == (5, 4) and (trailing.compute(scheduler="sync") == 1).all()
    with pytest.raises(fotrel.ModuleError, match="1 x 3"):
        fotrel.dask.lutprod(never((5, 4, 3), np.uint16), 2.0)


# Images of two dtypes, each sampled in its own: refused as the NumPy call
# refuses them, when the graph is built.
MIXED = {
    "uint8_by_uint16": ((5, 4), np.uint8, (5, 4), np.uint16),
    "uint16_by_uint8": ((5, 4), np.uint16, (5, 4), np.uint8),
    "trailing_one": ((5, 4), np.uint8, (5, 4, 1), np.uint16),
    "planes": ((5, 4, 3), np.uint16, (5, 4, 3), np.float64),
}


@pytest.mark.parametrize("shapes", MIXED.values(), ids=MIXED.keys())
def test_each_image_is_sampled_in_its_own_dtype(shapes):
    dividend_shape, dividend_dtype, divisor_shape, divisor_dtype = shapes
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.dask.pixquot(never(dividend_shape, dividend_dtype),
                            never(divisor_shape, divisor_dtype))
    assert raised.value.identifier == "Fotrel:pixquot:classMismatch"
