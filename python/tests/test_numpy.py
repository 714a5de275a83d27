# Arguments as NumPy users give them: NumPy scalars and arrays as
# parameters, numbers and broadcast divisors in pixquot, stacks of frames and
# a channel axis anywhere, each against the formulas worked apart from the
# modules, and results in the input's own layout.
import numpy as np
import pytest
from conftest import curve_reference, scale_reference

import fotrel

rng = np.random.default_rng(23)
FRAME = rng.integers(0, 65536, size=(19, 23), dtype=np.uint16)
RGB = rng.integers(0, 65536, size=(19, 23, 3), dtype=np.uint16)

# (factor as given, the double it stands for)
FACTORS = {
    "float32": (np.float32(2.5), 2.5),
    "int64": (np.int64(2), 2.0),
    "uint16": (np.uint16(3), 3.0),
    "float64_0d": (np.array(1.75), 1.75),
    "int8_0d": (np.array(-3, np.int8), -3.0),
    "uint64_1d": (np.array([5], np.uint64), 5.0),
    "big_endian": (np.array(2.25, ">f8"), 2.25),
}


@pytest.mark.parametrize("case", FACTORS.values(), ids=FACTORS.keys())
def test_numpy_factors_are_numbers(case):
    factor, value = case
    for name, divide in (("lutquot", True), ("lutprod", False)):
        np.testing.assert_array_equal(getattr(fotrel, name)(FRAME, factor),
                                      scale_reference(FRAME, value, divide))


TRIPLES = {
    "float32": np.array([1.5, 2, 0.25], np.float32),
    "int32": np.array([1, 2, 7], np.int32),
    "uint8": np.array([3, 1, 2], np.uint8),
    "strided": np.array([1.5, 0, 2, 0, 4.0])[::2],
}


@pytest.mark.parametrize("triple", TRIPLES.values(), ids=TRIPLES.keys())
def test_numpy_triples_are_lists(triple):
    result = fotrel.lutquot(RGB, triple)
    for channel in range(3):
        np.testing.assert_array_equal(result[..., channel],
                                      scale_reference(RGB[..., channel], float(triple[channel]),
                                                      True))
    curve = fotrel.lutcurve(RGB, np.zeros(3, np.uint16), np.full(3, 60000, np.int32),
                            np.float32([0, 0, 0]), np.full(3, 65535.0), triple)
    np.testing.assert_array_equal(curve[..., 1],
                                  curve_reference(RGB[..., 1], 0, 60000, 0, 65535,
                                                  float(triple[1])))


def test_parameters_double_cannot_hold_are_refused():
    # Rounded to double they would be other values.
    with pytest.raises(TypeError, match="float128"):
        fotrel.lutquot(FRAME, np.longdouble(2))
    with pytest.raises(fotrel.ModuleError, match="row vector"):
        fotrel.lutquot(FRAME, np.array([2**60], np.int64))


# (image, divisor as given, the divisor as an array of the image's class)
NUMBER_DIVISORS = {
    "uint16_int": (FRAME, 3, np.full(FRAME.shape, 3, np.uint16)),
    "uint16_whole_float": (FRAME, 4.0, np.full(FRAME.shape, 4, np.uint16)),
    "uint8_numpy_scalar": (FRAME.astype(np.uint8), np.int64(7), np.full(FRAME.shape, 7, np.uint8)),
    "int8_negative": (FRAME.astype(np.int8), -2, np.full(FRAME.shape, -2, np.int8)),
    "single_exact": (FRAME.astype(np.float32), 0.5, np.full(FRAME.shape, 0.5, np.float32)),
    "single_inf": (FRAME.astype(np.float32), float("inf"),
                   np.full(FRAME.shape, np.inf, np.float32)),
    "double_third": (FRAME.astype(np.float64), 1 / 3, np.full(FRAME.shape, 1 / 3)),
    "logical_one": (FRAME > 30000, True, np.ones(FRAME.shape, bool)),
    "zero_in_int32": (FRAME.astype(np.int32), 0, np.zeros(FRAME.shape, np.int32)),
}


@pytest.mark.parametrize("case", NUMBER_DIVISORS.values(), ids=NUMBER_DIVISORS.keys())
def test_a_number_takes_the_image_class(case):
    image, number, divisor = case
    expected = fotrel.pixquot(image, divisor)
    np.testing.assert_array_equal(fotrel.pixquot(image, number), expected)
    assert fotrel.pixquot(image, number).dtype == expected.dtype
    np.testing.assert_array_equal(fotrel.pixquot(number, image), fotrel.pixquot(divisor, image))


# (image, number): values the image's class does not hold exactly
NOT_HELD = {
    "fraction_in_uint16": (FRAME, 2.5),
    "above_uint8": (FRAME.astype(np.uint8), 256),
    "negative_in_uint32": (FRAME.astype(np.uint32), -1),
    "tenth_in_single": (FRAME.astype(np.float32), 0.1),
    "two_in_logical": (FRAME > 0, 2),
    "nan_in_int16": (FRAME.astype(np.int16), float("nan")),
    "complex_in_double": (FRAME.astype(np.float64), 1 + 1j),
}


@pytest.mark.parametrize("case", NOT_HELD.values(), ids=NOT_HELD.keys())
def test_a_number_the_class_cannot_hold_is_a_type_error(case):
    image, number = case
    with pytest.raises(TypeError) as raised:
        fotrel.pixquot(image, number)
    assert repr(number) in str(raised.value) and str(image.dtype) in str(raised.value)


# (dividend shape, divisor shape) that NumPy broadcasts to the dividend's
BROADCASTS = {
    "row": ((19, 23), (1, 23)),
    "row_1d": ((19, 23), (23,)),
    "column": ((19, 23), (19, 1)),
    "one_element": ((19, 23), (1, 1)),
    "per_channel": ((19, 23, 3), (3,)),
    "per_frame": ((4, 19, 23), (4, 1, 1)),
    "plane_over_stack": ((2, 5, 19, 23), (19, 23)),
}


@pytest.mark.parametrize("shapes", BROADCASTS.values(), ids=BROADCASTS.keys())
def test_divisors_broadcast_to_the_image(shapes):
    image_shape, divisor_shape = shapes
    image = rng.random(image_shape, dtype=np.float32) * 100
    divisor = rng.random(divisor_shape, dtype=np.float32) + 0.5
    result = fotrel.pixquot(image, divisor)
    assert result.shape == image_shape
    np.testing.assert_array_equal(result, image / divisor)


def test_what_does_not_broadcast_to_the_image_stays_the_modules_refusal():
    image = FRAME.astype(np.float64)
    cases = {
        "divisor_larger": (image[:1], image, "Fotrel:pixquot:sizeMismatch"),
        "not_broadcastable": (image, image[:5], "Fotrel:pixquot:sizeMismatch"),
        "broadcast_class": (image, np.ones((1, 23), np.float32), "Fotrel:pixquot:classMismatch"),
    }
    for name, (a, b, identifier) in cases.items():
        with pytest.raises(fotrel.ModuleError) as raised:
            fotrel.pixquot(a, b)
        assert raised.value.identifier == identifier, name


def per_frame_scale(stack, factor):
    return np.stack([scale_reference(frame, factor, True) for frame in stack])


def per_channel_scale(image, factors, axis):
    moved = np.moveaxis(image, axis, -1)
    channels = [scale_reference(moved[..., c], f, True) for c, f in enumerate(factors)]
    return np.moveaxis(np.stack(channels, axis=-1), -1, axis)


STACK = rng.integers(0, 65536, size=(2, 3, 11, 13), dtype=np.uint16)
PLANAR = np.ascontiguousarray(RGB.transpose(2, 0, 1))  # as tifffile gives planar RGB

# (image, factor, channel_axis or "default", reference)
STACKS = {
    "frames": (STACK[0], 2.5, "default", per_frame_scale(STACK[0], 2.5)),
    "frames_of_frames": (STACK, 3.0, "default",
                         per_frame_scale(STACK.reshape(6, 11, 13), 3.0).reshape(STACK.shape)),
    "planar_one_factor": (PLANAR, 2.0, "default", per_frame_scale(PLANAR, 2.0)),
    "planar_channel_first": (PLANAR, [1, 2, 4], 0, per_channel_scale(PLANAR, [1, 2, 4], 0)),
    "rgb_stack": (np.stack([RGB, RGB[::-1]]), [3, 1, 0.5], "default",
                  per_channel_scale(np.stack([RGB, RGB[::-1]]), [3, 1, 0.5], -1)),
    "rgb_no_channel": (RGB, 2.0, None, scale_reference(RGB, 2.0, True)),
    "negative_axis": (PLANAR, [1, 2, 4], -3, per_channel_scale(PLANAR, [1, 2, 4], 0)),
    "channel_in_middle": (RGB.transpose(0, 2, 1), [1, 2, 4], 1,
                          per_channel_scale(RGB.transpose(0, 2, 1), [1, 2, 4], 1)),
    "four_frames_named": (RGB[..., :1].repeat(4, axis=2), 2.0, None,
                          scale_reference(RGB[..., :1].repeat(4, axis=2), 2.0, True)),
}


@pytest.mark.parametrize("case", STACKS.values(), ids=STACKS.keys())
def test_stacks_and_channel_axes(case):
    image, factor, channel_axis, expected = case
    keywords = {} if channel_axis == "default" else {"channel_axis": channel_axis}
    result = fotrel.lutquot(image, factor, **keywords)
    assert result.shape == image.shape
    np.testing.assert_array_equal(result, expected)


def test_channel_axis_refusals():
    with pytest.raises(fotrel.ModuleError, match="1 x 3"):
        fotrel.lutquot(PLANAR, 2.0, channel_axis=0)
    # Four elements on the last axis: RGBA, not a stack, unless named so.
    with pytest.raises(fotrel.ModuleError, match="M x N x 3"):
        fotrel.lutquot(np.zeros((5, 4, 4), np.uint16), 2.0)
    with pytest.raises(fotrel.ModuleError, match="M x N x 3"):
        fotrel.lutquot(np.zeros((5, 4, 4), np.uint16), [1, 2, 3, 4], channel_axis=-1)
    for bad in (3, -4):
        with pytest.raises((ValueError, IndexError)):
            fotrel.lutquot(PLANAR, 2.0, channel_axis=bad)
    with pytest.raises(TypeError):
        fotrel.lutquot(PLANAR, 2.0, channel_axis="last")


# Layouts of a stack that need no copy in and none out: the result keeps
# the input's strides.
CONTIGUOUS = {
    "c_order": STACK,
    "f_order": np.asfortranarray(STACK),
    "axes_swapped": np.ascontiguousarray(STACK.transpose(2, 0, 3, 1)).transpose(1, 3, 0, 2),
    "planar_rgb": PLANAR.transpose(1, 2, 0),
}


@pytest.mark.parametrize("image", CONTIGUOUS.values(), ids=CONTIGUOUS.keys())
def test_results_keep_a_contiguous_layout(image):
    factors = [1, 2, 4] if image.shape[-1] == 3 else 2.0
    result = fotrel.lutprod(image, factors)
    assert result.strides == image.strides
    expected = fotrel.lutprod(np.ascontiguousarray(image), factors)
    np.testing.assert_array_equal(result, expected)


def test_signatures_name_the_channel_axis():
    import inspect
    for name in ("lutquot", "lutprod", "lutcurve"):
        parameter = inspect.signature(getattr(fotrel, name)).parameters["channel_axis"]
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY
    assert "channel_axis" not in inspect.signature(fotrel.pixquot).parameters
