# Memory orders and strides: every layout gives what a contiguous copy
# gives, inputs stay as they were, and the plain orders go to the module and
# come back without a copy.
import tracemalloc

import numpy as np
import pytest
from conftest import scale_reference

import fotrel

rng = np.random.default_rng(7)
BASE = rng.integers(0, 65536, size=(37, 53, 3), dtype=np.uint16)
PLANE = BASE[..., 0].copy()


def strided(array, steps):
    """array's values in a larger array, every steps[axis]-th element."""
    big = np.zeros([n * s for n, s in zip(array.shape, steps)], dtype=array.dtype)
    view = big[tuple(slice(None, None, s) for s in steps)]
    view[...] = array
    return view


def views_2d():
    wide = np.zeros((37, 60), dtype=np.uint16)
    wide[:, 5:58] = PLANE
    return {
        "c_order": PLANE.copy(),
        "f_order": np.asfortranarray(PLANE),
        "transposed": PLANE.T.copy().T,
        "step_rows_cols": strided(PLANE, (2, 3)),
        "reversed": np.ascontiguousarray(PLANE[::-1, ::-1])[::-1, ::-1],
        "column_slice": wide[:, 5:58],
        "big_endian": PLANE.astype(">u2"),
        "unaligned": np.frombuffer(b"\0" + PLANE.tobytes(), dtype=np.uint16,
                                   offset=1).reshape(PLANE.shape),
        "read_only": np.require(PLANE.copy(), requirements=["C"]),
    }


def views_3d():
    planar = np.ascontiguousarray(BASE.transpose(2, 0, 1))
    return {
        "interleaved": BASE.copy(),
        "f_order": np.asfortranarray(BASE),
        "planes_c_order": planar.transpose(1, 2, 0),
        "spatial_swapped": np.ascontiguousarray(BASE.transpose(1, 0, 2)).transpose(1, 0, 2),
        "strided": strided(BASE, (1, 2, 2)),
        "channel_strided": strided(BASE, (1, 1, 2)),
        "reversed_channels": np.ascontiguousarray(BASE[..., ::-1])[..., ::-1],
    }


CALLS_2D = {
    "lutquot": lambda x: fotrel.lutquot(x, 3.0),
    "lutprod": lambda x: fotrel.lutprod(x, 1.7),
    "lutcurve": lambda x: fotrel.lutcurve(x, 1000, 60000, 0, 65535, 0.8),
    "pixquot": lambda x: fotrel.pixquot(x, np.ascontiguousarray(x[::-1])[::-1] | 1),
    "pixquot_same": lambda x: fotrel.pixquot(x, x),
}
CALLS_3D = {
    "lutquot": lambda x: fotrel.lutquot(x, [1.5, 2, 3]),
    "lutprod": lambda x: fotrel.lutprod(x, [1, 2, 4]),
    "lutcurve": lambda x: fotrel.lutcurve(x, [0] * 3, [65535] * 3, [0] * 3, [65535, 100, 7],
                                          [1, 2, 0.5]),
    "pixquot": lambda x: fotrel.pixquot(x, BASE | 1),
}


def check_layout(call, views, expected_source):
    expected = call(np.ascontiguousarray(expected_source))
    for name, view in views.items():
        before = view.copy()
        view.flags.writeable = False
        result = call(view)
        assert result.shape == expected.shape, name
        np.testing.assert_array_equal(result, expected, err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name)


@pytest.mark.parametrize("call", CALLS_2D.values(), ids=CALLS_2D.keys())
def test_every_2d_layout_gives_the_copy_result(call):
    check_layout(call, views_2d(), PLANE)


@pytest.mark.parametrize("call", CALLS_3D.values(), ids=CALLS_3D.keys())
def test_every_3d_layout_gives_the_copy_result(call):
    check_layout(call, views_3d(), BASE)


def spy_on_calls(monkeypatch):
    """What the package hands to the host, call by call: (arrays, pieces)."""
    sent = []
    real = fotrel._fotrel.call

    def spy(module, arrays, nargout, pieces=None):
        sent.append((arrays, pieces))
        return real(module, arrays, nargout, pieces)

    monkeypatch.setattr(fotrel._fotrel, "call", spy)
    return sent


@pytest.mark.parametrize("name", CALLS_3D.keys())
def test_an_interleaved_image_reaches_the_host_in_its_row_order(monkeypatch, name):
    """An interleaved (H, W, 3) image goes to the host as it is, one run of
    elements over its own memory, with the layout that says where each
    channel lies; the host copies it into planes piece by piece. Each plane
    the layout describes is the image's rows one after another, as the copy
    reads them. The values would be the same in any layout, so the layout is
    what is checked, in what is handed to the host."""
    sent = spy_on_calls(monkeypatch)
    image = BASE.copy()
    CALLS_3D[name](image)
    assert len(sent) == 1, "one call of the host"
    arrays, pieces = sent[0]
    # The image, then pixquot's divisor (interleaved too).
    sources = [image, BASE | 1][:pieces[0]]
    height, width, planes = image.shape
    if pieces[2] is None:
        # No parameter per channel (pixquot): every element one column, in
        # the image's own order.
        for number, (host, source) in enumerate(zip(arrays, sources), 1):
            np.testing.assert_array_equal(host.ravel(order="F"), source.ravel(order="C"),
                                          err_msg=f"image {number}")
        assert np.shares_memory(arrays[0], image), "the image itself, not a copy"
        return
    positions, channels, step, channel_step = pieces[2]
    assert (positions, channels) == (height * width, planes)
    for number, (host, source) in enumerate(zip(arrays, sources), 1):
        assert host.ndim == 1 and host.flags.c_contiguous, "one run of elements"
        for plane in range(planes):
            described = host[plane * channel_step::step][:positions]
            np.testing.assert_array_equal(described, source[..., plane].ravel(order="C"),
                                          err_msg=f"image {number}, plane {plane}")
    assert np.shares_memory(arrays[0], image), "the image itself, not a copy"


# Blocks of a larger interleaved image whose rows are one run of equal
# steps: the host reads them where they lie. (larger shape, the block)
BLOCKS = {
    "crop": ((50, 70, 3), np.s_[4:41, 6:59]),
    "one_column_of_blocks": ((37, 70, 3), np.s_[:, 6:59]),
    "frames_cut_in_width": ((2, 37, 70, 3), np.s_[:, :, 6:59]),
    "rows_one_position": ((9, 5, 3), np.s_[2:8, 3:4]),
}


@pytest.mark.parametrize("case", BLOCKS.values(), ids=BLOCKS.keys())
def test_a_block_of_a_larger_image_reaches_the_host_where_it_lies(monkeypatch, case):
    larger_shape, cut = case
    larger = rng.integers(0, 65536, size=larger_shape, dtype=np.uint16)
    image = larger[cut]
    expected = fotrel.lutquot(image.copy(), [1.5, 2, 3])
    sent = spy_on_calls(monkeypatch)
    result = fotrel.lutquot(image, [1.5, 2, 3])
    np.testing.assert_array_equal(result, expected)
    assert result.flags.c_contiguous
    (host,), pieces = sent[0][0][:1], sent[0][1]
    if image.shape[-2] == 1:
        # One position a row: its rows are one run already, and a copy of
        # it is as cheap as the rows would be.
        assert len(pieces[2]) in (4, 6)
        return
    positions, channels, step, channel_step, row, row_step = pieces[2]
    assert (positions, channels, row) == (image.size // 3, 3, image.shape[-2])
    assert host.ndim == 1 and np.shares_memory(host, larger), "the image's own memory"
    p = np.arange(positions)
    for plane in range(3):
        described = host[p // row * row_step + p % row * step + plane * channel_step]
        np.testing.assert_array_equal(described, image[..., plane].ravel(), err_msg=f"{plane}")


def test_a_layout_past_the_image_is_refused():
    image = BASE.copy().reshape(-1)
    positions = BASE.shape[0] * BASE.shape[1]
    factors = np.asfortranarray([[1.5, 2.0, 3.0]])
    for layout in [(positions, 3, 3, 1, 53, 160), (positions + 1, 3, 3, 1),
                   (positions, 3, 3, -1), (positions, 3, 1, positions, 53, 60)]:
        ok, identifier, *_ = fotrel._fotrel.call("lutquot", [image, factors], 1,
                                                 (1, 0, layout))
        assert (ok, identifier) == (False, "qz:layout"), layout
    ok, *_ = fotrel._fotrel.call("lutquot", [image, factors], 1,
                                 (1, 0, (positions, 3, 3, 1, 53, 159)))
    assert ok


def test_mixed_orders_of_two_images():
    a = PLANE
    b = np.asfortranarray(PLANE | 1)
    expected = fotrel.pixquot(np.ascontiguousarray(a), np.ascontiguousarray(b))
    np.testing.assert_array_equal(fotrel.pixquot(a, b), expected)
    np.testing.assert_array_equal(fotrel.pixquot(b, a), fotrel.pixquot(b.copy(), a.copy()))


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name", ["lutquot", "pixquot"])
def test_plain_orders_are_not_copied(order, name):
    image = np.asarray(rng.integers(0, 65536, size=(512, 768), dtype=np.uint16), order=order)
    divisor = np.asarray(image | 1, order=order)
    call = (lambda: fotrel.lutquot(image, 2.0)) if name == "lutquot" else (
        lambda: fotrel.pixquot(image, divisor))
    call()
    # NumPy's allocations are traced; the host's arrays are not. A copy of
    # the input, or of the result, would show as image.nbytes or more.
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < image.nbytes // 8
    assert result.flags.c_contiguous == (order == "C")
    assert result.flags.f_contiguous == (order == "F")
    base = result
    while isinstance(base, np.ndarray) and base.base is not None:
        base = base.base
    assert not isinstance(base, np.ndarray)  # a view of the host's array


@pytest.mark.parametrize("shape", [(), (5,), (1, 5), (5, 1), (4, 5, 1), (0, 3), (3, 0, 3)])
def test_shapes_come_back_as_given(shape):
    image = np.asarray(np.arange(int(np.prod(shape))).reshape(shape) * 7, dtype=np.uint16)
    result = fotrel.lutquot(image, [2.0, 2.0, 2.0] if len(shape) == 3 and shape[2] == 3 else 2.0)
    assert result.shape == shape
    np.testing.assert_array_equal(result, scale_reference(image, 2.0, True))


def test_one_dimensional_factor_is_a_row():
    image = np.stack([PLANE] * 3, axis=2)
    result = fotrel.lutquot(image, np.array([1.0, 2.0, 4.0]))
    np.testing.assert_array_equal(result[..., 2], scale_reference(PLANE, 4.0, True))


def test_complex_round_trip_through_a_module(echo):
    z = (np.arange(6) + 1j * np.arange(6)[::-1]).reshape(2, 3)
    for value in (z, z.astype(np.complex64), np.asfortranarray(z), z.T):
        result = fotrel.call(echo, value)
        assert result.dtype == value.dtype
        np.testing.assert_array_equal(result, value)


@pytest.mark.parametrize("dtype", ["bool", "float64", "float32", "int8", "uint8", "int16",
                                   "uint16", "int32", "uint32", "int64", "uint64"])
def test_every_class_round_trips(echo, dtype):
    value = (np.arange(24).reshape(2, 3, 4) % 5).astype(dtype)
    result = fotrel.call(echo, value[:, ::-1])
    assert result.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(result, value[:, ::-1])


# (function, arguments, whether they are plain): the plain ones go straight
# to the module, the rest through the general way, with the same outcome.
PLAIN_OR_NOT = {
    "c_order": ("lutquot", (PLANE.copy(), 3.0), True),
    "f_order": ("lutquot", (np.asfortranarray(PLANE), 3), True),
    "one_by_one": ("pixquot", (PLANE[:1, :1].copy(), np.full((1, 1), 7, np.uint16)), True),
    "row": ("lutprod", (PLANE[:1].copy(), 1.5), True),
    "column": ("lutprod", (PLANE[:, :1].copy(), 0.5), True),
    "empty": ("lutquot", (np.zeros((0, 5), np.uint16), 2.0), True),
    "factor_array": ("lutquot", (PLANE.copy(), np.array([2.5])), True),
    "factor_zero_d": ("lutquot", (PLANE.copy(), np.array(2.5)), True),
    "ints_and_floats": ("lutcurve", (PLANE.copy(), 1000, 60000, 0, 65535, 0.8), True),
    "logical_to_double": ("pixquot", (PLANE > 5, np.asarray(PLANE > 9)), True),
    "single": ("pixquot", (PLANE.astype(np.float32), PLANE.astype(np.float32) + 1), True),
    "module_error": ("lutquot", (PLANE.astype(np.float64), 2.0), True),
    "divisor_broadcast": ("pixquot", (PLANE.copy(), PLANE[:1] | 1), False),
    "divisor_transposed": ("pixquot", (PLANE[:4, :4].copy(), PLANE[:4, :4].T.copy() | 1), True),
    "orders_differ": ("pixquot", (PLANE.copy(), np.asfortranarray(PLANE | 1)), False),
    "strided": ("lutquot", (strided(PLANE, (2, 1)), 3.0), False),
    "big_endian": ("lutquot", (PLANE.astype(">u2"), 3.0), False),
    "planes": ("lutquot", (BASE.copy(), [1.0, 2.0, 3.0]), False),
    "numpy_scalar": ("lutquot", (PLANE.copy(), np.float64(3.0)), False),
    "bool_factor": ("lutquot", (PLANE.copy(), True), False),
    "list_factor": ("lutquot", (PLANE.copy(), [3.0]), False),
    "int_factor_array": ("lutquot", (PLANE.copy(), np.array([3])), False),
    "huge_int": ("lutquot", (PLANE.copy(), 2**1100), False),
    "complex": ("pixquot", (PLANE.astype(np.complex128), PLANE.astype(np.complex128) + 1),
                False),
    "image_is_a_number": ("pixquot", (2.0, 3.0), False),
}


def outcome_of(call):
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - compared, never hidden
        return None, error


@pytest.mark.parametrize("case", PLAIN_OR_NOT.values(), ids=PLAIN_OR_NOT.keys())
def test_plain_arguments_go_straight_and_give_what_the_general_way_gives(case, always_warn):
    name, args, plain = case
    function = getattr(fotrel, name)
    names = list(function.__signature__.parameters)
    images = 2 if name == "pixquot" else 1
    taken = fotrel._fotrel.call_plain(name, images, True, args, 1 << 40)
    assert (taken is not NotImplemented) == plain
    result, error = outcome_of(lambda: function(*args))
    general, general_error = outcome_of(lambda: fotrel._call_point(name, list(args), images, names))
    assert type(error) is type(general_error) and str(error) == str(general_error)
    if general is None:
        assert result is None
        return
    assert result.dtype == general.dtype and result.shape == general.shape
    assert (result.flags.c_contiguous, result.flags.f_contiguous) == (
        general.flags.c_contiguous, general.flags.f_contiguous)
    np.testing.assert_array_equal(result, general)


def test_c_order_goes_straight_only_to_a_module_that_works_element_by_element():
    image = PLANE.copy()
    most = 1 << 40

    def call_plain(elementwise, args):
        return fotrel._fotrel.call_plain("lutquot", 1, elementwise, args, most)

    assert call_plain(False, (image, 3.0)) is NotImplemented
    np.testing.assert_array_equal(call_plain(False, (np.asfortranarray(image), 3.0)),
                                  fotrel.lutquot(image, 3.0))
    # One row is in both orders: it goes as it is.
    row = image[:1].copy()
    np.testing.assert_array_equal(call_plain(False, (row, 3.0)), fotrel.lutquot(row, 3.0))


def test_a_call_as_large_as_the_pieces_bound_takes_the_general_way():
    """The general way cuts it into pieces, between which Ctrl-C is seen."""
    images = (PLANE.copy(), PLANE | 1)
    bound = 2 * PLANE.nbytes
    call_plain = fotrel._fotrel.call_plain
    assert call_plain("pixquot", 2, True, images, bound) is NotImplemented
    assert call_plain("pixquot", 2, True, images, bound + 1) is not NotImplemented
