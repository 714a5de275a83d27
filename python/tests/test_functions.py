# Each function against values worked by hand from the modules' rules, and
# the lookup-table modules over every uint16 value against the formulas.
import math

import numpy as np
import pytest
from conftest import curve_reference, scale_reference

import fotrel

U16 = np.arange(65536, dtype=np.uint16).reshape(256, 256)

# (function, factor, {input value: expected entry})
SCALE_CASES = {
    "quot2": (fotrel.lutquot, 2.0, {1: 1, 2: 1, 3: 2, 5: 3, 65535: 32768}),
    "prod_half": (fotrel.lutprod, 0.5, {1: 1, 2: 1, 3: 2, 5: 3, 65535: 32768}),
    "quot3": (fotrel.lutquot, 3.0, {1: 0, 2: 1, 32768: 10923, 65535: 21845}),
    "prod2": (fotrel.lutprod, 2.0, {32767: 65534, 32768: 65535, 65535: 65535}),
    "prod_huge": (fotrel.lutprod, 1e6, {0: 0, 1: 65535, 40000: 65535}),
    "quot_zero": (fotrel.lutquot, 0.0, {0: 0, 1: 65535, 65535: 65535}),
    "quot_negative": (fotrel.lutquot, -3.0, {0: 0, 7: 0, 65535: 0}),
    "prod_zero": (fotrel.lutprod, 0.0, {0: 0, 9: 0, 65535: 0}),
    "quot_inf": (fotrel.lutquot, math.inf, {0: 0, 1: 0, 65535: 0}),
    "prod_inf": (fotrel.lutprod, math.inf, {0: 0, 1: 65535, 65535: 65535}),
    "one": (fotrel.lutquot, 1.0, {0: 0, 12345: 12345, 65535: 65535}),
}


@pytest.mark.parametrize("case", SCALE_CASES.values(), ids=SCALE_CASES.keys())
def test_scale_by_hand(case):
    function, factor, table = case
    image = np.array([list(table)], dtype=np.uint16)
    expected = np.array([list(table.values())], dtype=np.uint16)
    np.testing.assert_array_equal(function(image, factor), expected)


@pytest.mark.parametrize("factor", [2.0, 3.0, 0.7, 1.35, 1e-3, 255.5])
@pytest.mark.parametrize("name", ["lutquot", "lutprod"])
def test_scale_every_value(name, factor):
    result = getattr(fotrel, name)(U16, factor)
    assert result.dtype == np.uint16 and result.shape == U16.shape
    np.testing.assert_array_equal(result, scale_reference(U16, factor, name == "lutquot"))


def test_scale_planes_take_their_own_factor():
    image = np.stack([U16, U16[::-1], U16.T], axis=2)
    result = fotrel.lutprod(image, [1, 2, 4])
    for channel, factor in enumerate([1, 2, 4]):
        np.testing.assert_array_equal(result[..., channel],
                                      scale_reference(image[..., channel], factor, False))


def test_scale_two_dimensional_takes_a_row_first_element():
    np.testing.assert_array_equal(fotrel.lutquot(U16, [4, 5, 6]), scale_reference(U16, 4, True))


# (in_low, in_high, out_low, out_high, gamma, {input: entry}), from the
# curve's rule worked by hand; results saturate to 0..65535
CURVE_CASES = {
    "identity": (0, 65535, 0, 65535, 1, {0: 0, 777: 777, 65535: 65535}),
    "inverted": (0, 65535, 65535, 0, 1, {0: 65535, 1: 65534, 65535: 0}),
    "window": (1000, 2000, 0, 65535, 1, {0: 0, 1000: 0, 1001: 65, 1500: 32767, 2000: 65535,
                                         9999: 65535}),
    "narrow_out": (0, 65535, 100, 200, 1, {655: 100, 656: 101, 65534: 199, 65535: 200}),
    "gamma2": (0, 65535, 0, 65535, 2, {255: 0, 256: 1, 32768: 16384}),
    "gamma_half": (0, 65535, 0, 65535, 0.5, {1: 255, 256: 4095, 32768: 46340}),
    "reversed_range": (1000, 500, 0, 65535, 1, {0: 0, 999: 0, 1000: 65535, 65535: 65535}),
    "equal_ends": (1000, 1000, 0, 65535, 1, {0: 0, 1000: 0, 65535: 0}),
    "gamma_zero": (100, 200, 10, 20, 0, {0: 20, 150: 20, 65535: 20}),
    "gamma_negative": (100, 200, 10, 20, -1, {0: 65535, 100: 65535, 101: 1010, 150: 30,
                                              200: 20}),
    "saturates_high": (0, 65535, 0, 70000, 1, {61000: 65156, 61355: 65535, 65535: 65535}),
    "saturates_low": (0, 65535, -10, 65525, 1, {0: 0, 9: 0, 10: 0, 11: 1, 65535: 65525}),
    "fractional_low": (10.5, 20, 0, 19, 1, {0: 0, 10: 0, 11: 1, 12: 3, 20: 19, 300: 19}),
    "all_minus_one": (-1, -1, -1, -1, -1, {0: 0, 5: 0, 65535: 0}),
}


@pytest.mark.parametrize("case", CURVE_CASES.values(), ids=CURVE_CASES.keys())
def test_curve_by_hand(case):
    *parameters, table = case
    image = np.array([list(table)], dtype=np.uint16)
    expected = np.array([list(table.values())], dtype=np.uint16)
    np.testing.assert_array_equal(fotrel.lutcurve(image, *map(float, parameters)), expected)


@pytest.mark.parametrize("parameters", [(9000, 56000, 0, 65535, 0.6), (0, 65535, 3, 60000, 2.2),
                                        (300, 100, 0, 1000, 1)])
def test_curve_every_value(parameters):
    np.testing.assert_array_equal(fotrel.lutcurve(U16, *parameters),
                                  curve_reference(U16, *parameters))


def test_curve_planes():
    image = np.stack([U16, U16, U16], axis=2)
    result = fotrel.lutcurve(image, [0, 0, 0], [65535] * 3, [0, 0, 0], [65535, 32767, 0], [1, 1, 1])
    np.testing.assert_array_equal(result[..., 0], U16)
    assert result[0, 3, 1] == 1 and result[255, 255, 1] == 32767
    assert not result[..., 2].any()


# (dtype, dividends, divisors, expected quotients): the kernels round half
# away from zero and saturate; where the wrapper divides (uint8, uint16,
# int16) halves go to even; a zero divisor gives 0 for 0, else the class's
# limit by the dividend's sign.
DIVISION_CASES = {
    "int8": (np.int8, [5, -5, 7, 0, 5, -5, -128, 100], [2, 2, 2, 0, 0, 0, -1, 3],
             [3, -3, 4, 0, 127, -128, 127, 33]),
    "int32": (np.int32, [5, -5, 2**31 - 1, -2**31, 9, 0], [2, 2, -1, -1, 0, 0],
              [3, -3, -(2**31 - 1), 2**31 - 1, 2**31 - 1, 0]),
    "uint32": (np.uint32, [5, 7, 2**32 - 1, 3, 0], [2, 2, 2, 0, 0],
               [3, 4, 2**31, 2**32 - 1, 0]),
    "uint16": (np.uint16, [5, 7, 1, 65535, 3, 0, 10], [2, 2, 2, 1, 0, 0, 4],
               [2, 4, 0, 65535, 65535, 0, 2]),
    "uint8": (np.uint8, [5, 7, 255, 3, 0, 9], [2, 2, 1, 0, 0, 4], [2, 4, 255, 255, 0, 2]),
    "int16": (np.int16, [5, 7, -5, -7, 3, -3, 0], [2, 2, 2, 2, 0, 0, 0],
              [2, 4, -2, -4, 32767, -32768, 0]),
    "double": (np.float64, [1.0, -1.0, 3.0, 1.0], [4.0, 0.0, -2.0, 3.0],
               [0.25, -math.inf, -1.5, 1.0 / 3.0]),
    "single": (np.float32, [1.0, 1.0, 6.0], [3.0, 0.0, 4.0],
               [np.float32(1.0) / np.float32(3.0), math.inf, 1.5]),
}


@pytest.mark.parametrize("case", DIVISION_CASES.values(), ids=DIVISION_CASES.keys())
def test_division_by_hand(case):
    dtype, a, b, expected = case
    result = fotrel.pixquot(np.array(a, dtype=dtype), np.array(b, dtype=dtype))
    assert result.dtype == np.dtype(dtype) and result.shape == (len(a),)
    np.testing.assert_array_equal(result, np.array(expected, dtype=dtype))


def test_division_of_logical_is_double():
    result = fotrel.pixquot(np.array([[True, False, True, False]]),
                            np.array([[True, True, False, False]]))
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result[0, :3], [1.0, 0.0, math.inf])
    assert math.isnan(result[0, 3])


def test_division_keeps_every_dimension():
    a = np.full((2, 3, 4), 9, dtype=np.uint8)
    result = fotrel.pixquot(a, np.full((2, 3, 4), 3, dtype=np.uint8))
    assert result.shape == (2, 3, 4) and (result == 3).all()


def test_numbers_and_lists_are_double():
    assert fotrel.pixquot(1, 4).tolist() == 0.25
    result = fotrel.call("pixquot", [1, 2, 3], [2, 4, 8])
    assert result.dtype == np.float64 and result.shape == (1, 3)
    np.testing.assert_array_equal(result, [[0.5, 0.5, 0.375]])
    np.testing.assert_array_equal(fotrel.call("pixquot", [[1, 2], [3, 4]], [[2, 2], [2, 2]]),
                                  [[0.5, 1.0], [1.5, 2.0]])


# A sample call of each module for an image of a shape: the images, then the
# parameters (one per channel for an H x W x 3 image, differing, so that a
# plane that slid into another channel's place shows).
def _sample_call(name, shape, rng):
    planes = len(shape) == 3

    def per_channel(*values):
        return [list(v) for v in values] if planes else [v[0] for v in values]

    u16 = rng.integers(0, 65536, shape, dtype=np.uint16)
    if name == "pixquot":
        return [u16, rng.integers(0, 300, shape, dtype=np.uint16)], []
    if name == "lutcurve":
        return [u16], per_channel((1000, 2000, 3000), (60000, 50000, 40000), (0, 10, 20),
                                  (65535, 30000, 20000), (0.6, 1.0, 2.2))
    return [u16], per_channel((1.35, 1.0, 0.7))


# What a host may do with the images of an element-wise call, each giving
# the whole result again: (what it does to an image, how the parts' results
# become the whole one's).
def _split_rows(image, size):
    return [image[first:first + size] for first in range(0, image.shape[0], size)]


REGROUPINGS = {
    "transposed": (lambda im: [im.swapaxes(0, 1)], lambda parts: parts[0].swapaxes(0, 1)),
    "rows_with_a_remainder": (lambda im: _split_rows(im, 5), lambda parts: np.concatenate(parts)),
    "single_rows": (lambda im: _split_rows(im, 1), lambda parts: np.concatenate(parts)),
    "one_long_row": (lambda im: [im.reshape((1, -1) + im.shape[2:], order="F")],
                     lambda parts: parts[0].reshape((13, 7) + parts[0].shape[2:], order="F")),
}


@pytest.mark.parametrize("regrouping", REGROUPINGS.values(), ids=REGROUPINGS.keys())
@pytest.mark.parametrize("shape", [(13, 7), (13, 7, 3)], ids=["2d", "planes"])
@pytest.mark.parametrize("name", ["lutcurve", "lutprod", "lutquot", "pixquot"])
def test_element_wise_modules_give_the_same_result_regrouped(name, shape, regrouping):
    # The catalog's call shape is what hosts split calls by: its image count
    # says which arguments are regrouped, the rest go as they are.
    entry = fotrel._fotrel.catalog_entry(name)
    assert entry["elementwise"]
    count = entry["image_count"]
    images, parameters = _sample_call(name, shape, np.random.default_rng(22))
    assert count == len(images)
    whole = fotrel.call(name, *images, *parameters)
    split, join = regrouping
    pieces = list(zip(*[split(image) for image in images]))
    # The host drops a trailing 1 (a single row of planes stays 3-D here).
    parts = [fotrel.call(name, *piece, *parameters).reshape(piece[0].shape) for piece in pieces]
    np.testing.assert_array_equal(join(parts), whole)
