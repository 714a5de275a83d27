"""The call path of the point operations: parameters as NumPy gives them,
the divisor broadcast, any leading axes and a channel axis, results in the
input's layout.

A module that works element by element gives the same result however its
elements are grouped, so an image goes to it as one column of elements (or
one column per channel, as the host's M x 1 x C) read in the image's own
memory order, and the result is viewed back in that order: a contiguous
image in any axis order needs no copy in and none out.
"""

import numbers

import numpy as np


class _LastIfThree:
    """channel_axis's default: the last axis when it has 3 elements."""

    def __repr__(self):
        return "'last if 3'"

    def __reduce__(self):
        # One default in every process that unpickles it (Dask's workers).
        return "LAST_IF_THREE"


LAST_IF_THREE = _LastIfThree()


def _is_number(value):
    """A real or complex number as Python or NumPy gives it (not a bool)."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, np.ndarray):
        return value.ndim == 0 and value.dtype.kind in "iufc"
    return isinstance(value, (numbers.Number, np.number))


# The dtypes of parameters that double holds exactly: 64-bit integers only
# up to 2^53, and no float16 or long double (which have no host class).
_EXACT_IN_DOUBLE = {np.dtype(t) for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32,
                                          np.uint32, np.float32, np.float64)}


def parameter(value):
    """A parameter after the images: a real NumPy scalar, 0-d or 1-D array
    is converted to double as a Python number or list is, since the host's
    literals are double."""
    if isinstance(value, (np.generic, np.ndarray)) and not isinstance(value, np.bool_):
        array = np.asarray(value)
        if array.ndim > 1:
            return value
        dtype = array.dtype.newbyteorder("=")
        if dtype in _EXACT_IN_DOUBLE:
            return array.astype(np.float64)
        if dtype.kind in "iu" and dtype.itemsize == 8 and np.all(abs(array.astype(object)) <= 2**53):
            return array.astype(np.float64)
    return value


def _held(value, dtype):
    """value in dtype when dtype holds it exactly, else None."""
    if dtype.kind == "b":
        return np.asarray(value == 1, dtype=dtype) if value in (0, 1) and not isinstance(
            value, complex) else None
    if isinstance(value, (complex, np.complexfloating)):
        if dtype.kind != "c" and value.imag != 0:
            return None
        if dtype.kind != "c":
            value = value.real
    if dtype.kind in "iu":
        if isinstance(value, (float, np.floating)) and not float(value).is_integer():
            return None
        whole = int(value)
        info = np.iinfo(dtype)
        return np.asarray(whole, dtype=dtype) if info.min <= whole <= info.max else None
    converted = np.asarray(value, dtype=dtype)
    if np.isnan(converted) and np.isnan(value):
        return converted
    return converted if converted == value else None


def number_in_class(value, dtype, position, name):
    """A number given beside an image, in the image's class; TypeError when
    the class does not hold it exactly (the module would see another value)."""
    held = _held(value.item() if isinstance(value, (np.ndarray, np.generic)) else value, dtype)
    if held is None:
        described = f"argument {position} ({name})" if name else f"argument {position}"
        raise TypeError(f"{described}: {value!r} is not exactly a value of the image's class "
                        f"{dtype}")
    return held


def _is_array(value):
    """An array (NumPy's, or a lazy one with a dtype) of one dimension or more."""
    return hasattr(value, "dtype") and getattr(value, "ndim", 0) > 0


def numbers_in_class(args, names):
    """pixquot's two images: a number beside an array takes its class."""
    if len(args) < 2:
        return args
    args = list(args)
    for i, other in ((0, 1), (1, 0)):
        if _is_number(args[i]) and _is_array(args[other]):
            args[i] = number_in_class(args[i], args[other].dtype, i + 1,
                                      names[i] if i < len(names) else None)
    return args


def broadcast_divisor(images):
    """The divisor broadcast to the dividend's shape, when NumPy's rules
    broadcast it there (or a number dividend to the divisor's); otherwise
    as given, for the module to judge."""
    dividend, divisor = images
    if dividend.shape == divisor.shape:
        return images
    try:
        shape = np.broadcast_shapes(dividend.shape, divisor.shape)
    except ValueError:
        return images
    if shape == dividend.shape:
        return [dividend, np.broadcast_to(divisor, shape)]
    if dividend.ndim == 0 and shape == divisor.shape:
        return [np.broadcast_to(dividend, shape), divisor]
    return images


def channel_axis_of(image, channel_axis):
    """The channel axis as a non-negative index, or None.

    Not given, it is the last axis of an image of three dimensions or more
    when that axis has 3 elements. An image whose last axis has 4 elements
    is left to the module as it is (which refuses it: RGBA is no frame
    stack) unless channel_axis says what it is.
    """
    if channel_axis is LAST_IF_THREE:
        if image.ndim >= 3 and image.shape[-1] == 3:
            return image.ndim - 1
        return None
    if channel_axis is None:
        return None
    if not isinstance(channel_axis, numbers.Integral) or isinstance(channel_axis, bool):
        raise TypeError(f"channel_axis must be an axis number or None, not {channel_axis!r}")
    if not -image.ndim <= channel_axis < image.ndim:
        raise np.exceptions.AxisError(channel_axis, image.ndim) if hasattr(
            np, "exceptions") else ValueError(
                f"channel_axis {channel_axis} is out of range for an image of "
                f"{image.ndim} dimensions")
    return int(channel_axis) % image.ndim


def is_rgba_guess(image, channel_axis):
    return channel_axis is LAST_IF_THREE and image.ndim >= 3 and image.shape[-1] == 4


# A call of this many bytes of images or more is cut into pieces of
# PIECE_ELEMENTS, so that Ctrl-C is seen between them; an interleaved image
# goes through pieces of INTERLEAVED_PIECE_ELEMENTS, each copied into planes,
# called and copied back, small enough to stay in the caches.
SPLIT_BYTES = 256 << 20
PIECE_ELEMENTS = 1 << 25
INTERLEAVED_PIECE_ELEMENTS = 1 << 23


class Grouping:
    """How an image's elements are regrouped for the module, and back.

    The spatial axes are ordered from the largest stride to the smallest,
    so that an image stored in any axis order is a C-contiguous array in
    that order: its elements are then one column without a copy. Channels
    stored as planes (the channel axis the largest stride) are one column
    each, the host's M x 1 x C, without a copy either. Interleaved channels
    (the smallest stride) go as one run with the host told where each
    channel lies, and the host copies piece by piece into planes and back,
    so the result comes back interleaved; an interleaved block of a larger
    image (a crop, a Dask block) goes the same way, as the run of memory
    from its first element to its last with the step between its rows.
    Only other layouts are copied here.
    """

    def __init__(self, image, channel):
        self.shape = image.shape
        self.channel = channel
        spatial = [a for a in range(image.ndim) if a != channel]
        spatial.sort(key=lambda a: -abs(image.strides[a]) if image.shape[a] > 1 else 0)
        self.channels = image.shape[channel] if channel is not None else 1
        steps = [abs(image.strides[a]) for a in spatial if image.shape[a] > 1]
        self.interleaved = (self.channels > 1 and bool(steps)
                            and abs(image.strides[channel]) < min(steps))
        if channel is None:
            self.order = spatial
        else:
            self.order = spatial + [channel] if self.interleaved else [channel] + spatial

    def host_forms(self, images):
        """The images as the module's columns, and the host's cut of the
        call: (image count, piece size, layout)."""
        if self.interleaved:
            rows = [self._rows(image) for image in images]
            if rows[0] is not None and all(r == rows[0] for r in rows):
                return [run for run, _ in rows], self._pieces(images, rows[0][1])
        return [self.host_form(image) for image in images], self._pieces(images, None)

    def host_form(self, image):
        """image as the module's column (M x 1) or columns (M x 1 x C), or
        for interleaved channels one run of M x C elements."""
        view = np.require(image.transpose(self.order), requirements=["C", "A"])
        if self.interleaved:
            return view.reshape(-1)
        columns = view.reshape(self.channels, -1).T
        return columns if self.channel is None else columns[:, None, :]

    def _rows(self, image):
        """An interleaved image that is a block of a larger one (its rows of
        pixels apart, as Dask's blocks and crops are) as the run of memory
        from its first element to its last, and its rows (positions a row,
        elements from row to row), so that the host reads it where it lies
        instead of a copy being made here; None where it is contiguous
        already or its strides are not of that form."""
        view = image.transpose(self.order)
        if view.flags.c_contiguous or not view.flags.aligned or view.size == 0:
            return None
        size = view.itemsize
        steps = [stride for stride, n in zip(view.strides, view.shape) if n > 1]
        shape = [n for n in view.shape if n > 1]
        # The channels side by side, then the columns: one position after
        # another, then the rows, themselves one run of equal steps.
        if len(shape) < 3 or steps[-1] != size or steps[-2] != size * shape[-1]:
            return None
        outer = list(zip(steps[:-2], shape[:-2]))
        for (step, _), (inner_step, inner_count) in zip(outer, outer[1:]):
            if step != inner_step * inner_count:
                return None
        row_step, rows = outer[-1][0], int(np.prod(shape[:-2]))
        columns = shape[-2]
        if row_step % size or row_step < size * self.channels * columns:
            return None
        span = (rows - 1) * (row_step // size) + columns * self.channels
        run = np.lib.stride_tricks.as_strided(view, shape=(span,), strides=(size,),
                                              writeable=False)
        return run, (columns, row_step // size)

    def _pieces(self, images, rows):
        size = images[0].size
        if self.interleaved:
            positions = size // self.channels
            layout = (positions, self.channels, self.channels, 1)
            return (len(images), INTERLEAVED_PIECE_ELEMENTS, layout + rows if rows else layout)
        big = sum(image.nbytes for image in images) >= SPLIT_BYTES
        return (len(images), PIECE_ELEMENTS if big else 0, None)

    def image_form(self, result):
        """A result of the module's M x 1 (x C) back in the image's shape."""
        permuted = [self.shape[a] for a in self.order]
        if self.interleaved:
            return result.reshape(permuted).transpose(np.argsort(self.order))
        planes = result.reshape(-1, self.channels, order="F").T
        return planes.reshape(permuted).transpose(np.argsort(self.order))


def point_call(call, images, parameters, channel_axis):
    """A call of an element-wise module on images of one shape.

    call(arrays, pieces) runs the module on arrays in the host's form, cut
    as pieces says, and returns its result. Images of different shapes, or an image the module must
    refuse as it is, go to it unchanged, so its own message is the one the
    caller meets.
    """
    if len(images) == 2:
        images = broadcast_divisor(images)
    first = images[0]
    if any(image.shape != first.shape for image in images) or is_rgba_guess(first,
                                                                             channel_axis):
        return None
    channel = channel_axis_of(first, channel_axis) if len(images) == 1 else None
    grouping = Grouping(first, channel)
    arrays, pieces = grouping.host_forms(images)
    result = call(arrays + list(parameters), pieces)
    if result is None or result.size != first.size:
        return result
    return grouping.image_form(result)
