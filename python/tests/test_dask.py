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
    for dividend, divisor in [(never((5, 4), np.uint8), never((4, 5), np.uint8)),
                              (never((5, 4), np.uint8), never((5, 4, 2), np.uint8))]:
        with pytest.raises(fotrel.ModuleError) as raised:
            fotrel.dask.pixquot(dividend, divisor)
        assert raised.value.identifier == "Fotrel:pixquot:sizeMismatch"
    trailing = fotrel.dask.pixquot(da.ones((5, 4), np.uint8, chunks=2),
                                   da.ones((5, 4, 1), np.uint8, chunks=3))
    assert trailing.shape == (5, 4) and (trailing.compute(scheduler="sync") == 1).all()
    with pytest.raises(fotrel.ModuleError, match="1 x 3"):
        fotrel.dask.lutprod(never((5, 4, 3), np.uint16), 2.0)


def test_lazy_parameters_are_computed_once():
    # White balance from the slide's own channel means, as a graph: the
    # factors are one dependency of every block, not a graph per block.
    computed = []

    def counted(means):
        computed.append(1)
        return means

    slide = da.from_array(PLANES, chunks=(8, 8, 3))
    means = slide.mean(axis=(0, 1))
    factors = da.from_delayed(dask.delayed(counted)(means / means.max()), shape=(3,),
                              dtype=np.float64)
    lazy = fotrel.dask.lutquot(slide, factors)
    expected = fotrel.lutquot(PLANES, PLANES.mean(axis=(0, 1)) / PLANES.mean(axis=(0, 1)).max())
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), expected)
    assert len(lazy.chunks[0]) * len(lazy.chunks[1]) > 1 and computed == [1]
    curve = fotrel.dask.lutcurve(slide[..., 0], 0, da.from_array(np.float64(60000)), 0, 65535,
                                 0.5)
    np.testing.assert_array_equal(curve.compute(scheduler="sync"),
                                  fotrel.lutcurve(PLANES[..., 0], 0, 60000, 0, 65535, 0.5))


# (dask call, NumPy call) on NumPy's conventions: stacks, a channel axis,
# a number and a broadcast divisor
CONVENTIONS = {
    "planar_frames": (lambda: fotrel.dask.lutquot(da.from_array(PLANES.transpose(2, 0, 1),
                                                                chunks=(1, 10, 10)), 3.0),
                      lambda: fotrel.lutquot(PLANES.transpose(2, 0, 1), 3.0)),
    "planar_channels": (lambda: fotrel.dask.lutprod(da.from_array(PLANES.transpose(2, 0, 1),
                                                                  chunks=(1, 10, 10)),
                                                    [1, 2, 4], channel_axis=0),
                        lambda: fotrel.lutprod(PLANES.transpose(2, 0, 1), [1, 2, 4],
                                               channel_axis=0)),
    "number_divisor": (lambda: fotrel.dask.pixquot(da.from_array(IMAGE, chunks=20), 3),
                       lambda: fotrel.pixquot(IMAGE, 3)),
    "row_divisor": (lambda: fotrel.dask.pixquot(da.from_array(IMAGE, chunks=20),
                                                IMAGE[:1] | 1),
                    lambda: fotrel.pixquot(IMAGE, IMAGE[:1] | 1)),
}


@pytest.mark.parametrize("case", CONVENTIONS.values(), ids=CONVENTIONS.keys())
def test_numpy_conventions_block_by_block(case):
    on_dask, on_numpy = case
    expected = on_numpy()
    lazy = on_dask()
    assert lazy.shape == expected.shape and lazy.dtype == expected.dtype
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), expected)


def test_refusals_keep_the_channels():
    with pytest.raises(fotrel.ModuleError, match="M x N x 3"):
        fotrel.dask.lutquot(never((50, 40, 4), np.uint16), 2.0)
    with pytest.raises(fotrel.ModuleError, match="1 x 3"):
        fotrel.dask.lutquot(never((3, 50, 40), np.uint16), 2.0, channel_axis=0)
    with pytest.raises(fotrel.ModuleError, match="1 x 3"):
        fotrel.dask.lutquot(never((50, 40, 3), np.uint16), da.ones(2, chunks=1))
    with pytest.raises(TypeError, match="2.5"):
        fotrel.dask.pixquot(never((5, 4), np.uint8), 2.5)


def test_the_documented_pipeline(tmp_path):
    # doc/python.md's Zarr-to-Zarr example, run as written on a small slide.
    zarr = require("zarr")
    import pathlib
    import subprocess
    import sys
    text = (pathlib.Path(__file__).parents[2] / "doc" / "python.md").read_text()
    start = text.index("    import dask.array as da\n")
    end = text.index('overwrite=True)\n', start) + len('overwrite=True)\n')
    script = "\n".join(line[4:] for line in text[start:end].splitlines())
    slide = rng.integers(0, 40000, size=(64, 48, 3), dtype=np.uint16)
    flat = rng.integers(20000, 40000, size=slide.shape, dtype=np.uint16)
    zarr.save_array(str(tmp_path / "slide.zarr"), slide, chunks=(32, 16, 3))
    zarr.save_array(str(tmp_path / "flat.zarr"), flat, chunks=(32, 16, 3))
    (tmp_path / "pipeline.py").write_text(script)
    subprocess.run([sys.executable, "pipeline.py"], cwd=tmp_path, check=True, timeout=300)

    # The means as Dask sums them, chunk by chunk; the rest in NumPy.
    means = da.from_zarr(str(tmp_path / "flat.zarr")).astype(np.float32).mean(axis=(0, 1))
    gain = flat.astype(np.float32) / means.compute(scheduler="sync")
    ratio = slide.astype(np.float32) / gain
    corrected = np.clip(np.rint(ratio), 0, 65535).astype(np.uint16)
    expected = fotrel.lutcurve(corrected, [2000] * 3, [60000] * 3, [0] * 3, [65535] * 3,
                               [0.6] * 3)
    display = zarr.open(str(tmp_path / "display.zarr"))[...]
    assert len(np.unique(display)) > 1000  # a picture, not two values
    np.testing.assert_array_equal(display, expected)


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
