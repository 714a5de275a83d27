# Calls cut into pieces below a module's 32-bit sizes, run with the host's
# limit lowered to LIMIT elements (QZ_TEST_32BIT_LIMIT, set by the build's
# test), so that sizes around it cost kilobytes: every result against the
# formulas, and a module that does not work element by element (as call()
# hands arrays over) still refused.
import os

import numpy as np
import pytest
from conftest import curve_reference, scale_reference, under_ci

import fotrel

LIMIT = int(os.environ.get("QZ_TEST_32BIT_LIMIT", "0"))
if LIMIT == 0 and not under_ci():
    pytest.skip("run by the build's test, which lowers the limit (QZ_TEST_32BIT_LIMIT)",
                allow_module_level=True)

rng = np.random.default_rng(31)


def values(shape, dtype=np.uint16):
    return rng.integers(0, 65536, size=shape).astype(dtype)


def test_the_limit_is_lowered():
    assert LIMIT > 0 and LIMIT % 3 != 0
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.call("lutquot", values((LIMIT + 1,)), 2.0)
    assert raised.value.identifier == "qz:sizeExceeds32Bit"
    assert fotrel.call("lutquot", values((LIMIT,)), 2.0).shape == (1, LIMIT)


# shapes around the limit: one short, at it, one past, several pieces and a
# remainder, a dimension past it, planes (LIMIT // 3 positions a piece)
SHAPES = {
    "one_short": (LIMIT - 1,),
    "at_the_limit": (LIMIT,),
    "one_past": (LIMIT + 1,),
    "pieces_and_remainder": (7, LIMIT // 2 + 3),
    "long_column": (3 * LIMIT + 1, 1),
    "stack": (3, 41, 61),
    "empty_and_wide": (0, 5 * LIMIT),
}
RGB_SHAPES = {
    "planes_one_past": (1, LIMIT // 3 + 1, 3),
    "planes_at": (1, LIMIT // 3, 3),
    "planes_many": (43, 97, 3),
    "rgb_stack": (2, 29, 31, 3),
}


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_frames_in_pieces(shape, order):
    image = np.asarray(values(shape), order=order)
    np.testing.assert_array_equal(fotrel.lutquot(image, 3.0), scale_reference(image, 3.0, True))
    np.testing.assert_array_equal(fotrel.lutcurve(image, 100, 60000, 0, 65535, 0.7),
                                  curve_reference(image, 100, 60000, 0, 65535, 0.7))
    divisor = values(shape, np.float32) + 1
    np.testing.assert_array_equal(fotrel.pixquot(image.astype(np.float32), divisor),
                                  image.astype(np.float32) / divisor)


def planar(shape):
    return np.ascontiguousarray(np.moveaxis(values(shape), -1, 0)).transpose(
        tuple(range(1, len(shape))) + (0,))


def block(shape):
    """An interleaved image of this shape inside a larger one, its rows apart
    (as a crop or a Dask block is), every spatial axis cut."""
    larger = values(tuple(n + 3 for n in shape[:-1]) + shape[-1:])
    return larger[tuple(slice(1, 1 + n) for n in shape[:-1])]


def columns_cut(shape):
    """The same with only the columns cut: the rows of every frame are then
    one run of equal steps."""
    larger = values(shape[:-2] + (shape[-2] + 5, shape[-1]))
    return larger[..., 2:2 + shape[-2], :]


@pytest.mark.parametrize("layout", ["interleaved", "planar", "fortran", "block", "columns_cut"])
@pytest.mark.parametrize("shape", RGB_SHAPES.values(), ids=RGB_SHAPES.keys())
def test_channels_in_pieces(shape, layout):
    image = {"interleaved": lambda: values(shape), "planar": lambda: planar(shape),
             "fortran": lambda: np.asfortranarray(values(shape)),
             "block": lambda: block(shape), "columns_cut": lambda: columns_cut(shape)}[layout]()
    factors = [0.5, 2.0, 3.0]
    result = fotrel.lutprod(image, factors)
    for channel, factor in enumerate(factors):
        np.testing.assert_array_equal(result[..., channel],
                                      scale_reference(image[..., channel], factor, False))
    # The input's layout (a single row's stride says nothing); a block's
    # result is contiguous.
    made = np.ascontiguousarray(image) if layout in ("block", "columns_cut") else image
    assert [s for s, n in zip(result.strides, shape) if n > 1] == [
        s for s, n in zip(made.strides, shape) if n > 1]


def test_warnings_of_the_pieces_come_once(always_warn):
    image = values((3 * LIMIT,)).astype(np.float64)
    result = fotrel.pixquot(image + 1j, np.full(image.shape, 2.0 - 1j))
    np.testing.assert_array_equal(result, image / 2.0)
    assert [str(w.message) for w in always_warn] == ["Ignoring imaginary part of input."]


def test_errors_of_the_pieces_are_the_modules():
    with pytest.raises(fotrel.ModuleError, match="uint16"):
        fotrel.lutquot(values((2 * LIMIT,)).astype(np.float64), 2.0)
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.pixquot(values((2 * LIMIT,)), values((2 * LIMIT,), np.int16))
    assert raised.value.identifier == "Fotrel:pixquot:classMismatch"
