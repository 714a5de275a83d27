"""The point operations of fotrel on dask arrays, block by block.

Each element-wise module of the build has a function here, named after it;
each takes the arguments of its NumPy namesake, with the images as dask
arrays (NumPy arrays are wrapped), and returns a dask array with the images'
chunks: the operations are element-wise, so blocks need no overlap.
The channel axis of an image (channel_axis, as in the NumPy functions) is
brought into one chunk, since a module takes the channels of a block
together. A parameter that is itself lazy (a dask array or delayed value,
such as factors taken from the image's own channel means) is a dependency
of the graph: computed once, and handed to every block.

The dtype of the result is known without computing anything: a sample of
the images with their number of dimensions and their channel count, one
element each otherwise, is run through the module at once, which also
raises a module's refusal of the arguments (wrong class, wrong factor, four
channels) before any block is computed.
"""

import inspect

import dask
import dask.array as da
import numpy as np

import fotrel
from fotrel import _point

def _apply(name, channel_axis, image_count, *arguments):
    """One block: the images' blocks, then the parameters (lazy ones computed)."""
    images, parameters = arguments[:image_count], arguments[image_count:]
    keywords = {} if channel_axis is _point.LAST_IF_THREE else {"channel_axis": channel_axis}
    return getattr(fotrel, name)(*images, *parameters, **keywords)


def _sample_shape(image, channel):
    """The image's dimensions, one element each but along the channel axis."""
    keep = {channel} if channel is not None else set()
    if _point.is_rgba_guess(image, _point.LAST_IF_THREE):
        keep.add(image.ndim - 1)
    return tuple(size if axis in keep else min(size, 1) for axis, size in enumerate(image.shape))


def _host_dims(shape):
    """The host's dimensions of a NumPy shape: a 1-D array is a row, a 0-d one
    1 x 1, trailing singletons past the second are dropped."""
    dims = [1] * (2 - len(shape)) + list(shape) if len(shape) < 2 else list(shape)
    while len(dims) > 2 and dims[-1] == 1:
        dims.pop()
    return dims


def _parameter_sample(value, channels):
    """A stand-in for a lazy parameter while the graph is built: ones of its
    shape where it has one, else one value per channel."""
    shape = getattr(value, "shape", None)
    if shape is not None and all(isinstance(n, int) for n in shape):
        return np.ones(shape, dtype=getattr(value, "dtype", np.float64))
    return np.ones(channels) if channels > 1 else 1.0


def _lazy_parameter(value):
    """A lazy parameter as one dependency of every block: a dask array as a
    delayed whole, so that each block gets the computed array, not a share
    of its chunks."""
    if isinstance(value, da.Array):
        return dask.delayed(value)
    return value


def _divisor_like(images, samples):
    """The divisor matched to the dividend where the host takes them as one
    shape (broadcast, or a trailing 1), else a sample of another shape for
    the module's sizeMismatch."""
    dividend, divisor = images
    if divisor.shape == dividend.shape:
        return divisor.rechunk(dividend.chunks), samples[0].astype(divisor.dtype)
    try:
        broadcast = np.broadcast_shapes(dividend.shape, divisor.shape)
    except ValueError:
        broadcast = None
    if broadcast == dividend.shape or _host_dims(divisor.shape) == _host_dims(dividend.shape):
        matched = (da.broadcast_to(divisor, dividend.shape) if broadcast == dividend.shape
                   else divisor.reshape(dividend.shape))
        return matched.rechunk(dividend.chunks), samples[0].astype(divisor.dtype)
    mismatched = samples[0].shape[:-1] + (samples[0].shape[-1] + 1,) if samples[0].ndim else (2,)
    return divisor, np.ones(mismatched, dtype=divisor.dtype)


def _point_function(name, image_count):
    numpy_function = fotrel._NAMED[name]
    signature = inspect.signature(numpy_function)

    def function(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        channel_axis = bound.kwargs.get("channel_axis", _point.LAST_IF_THREE)
        arguments = list(bound.args)
        if image_count == 2:
            arguments = _point.numbers_in_class(
                [a if dask.is_dask_collection(a) else np.asarray(a) if _point._is_array(a) else a
                 for a in arguments], list(signature.parameters))
        images = [da.asarray(image) for image in arguments[:image_count]]
        parameters = arguments[image_count:]
        channel = _point.channel_axis_of(images[0], channel_axis) if image_count == 1 else None
        if channel is not None:
            images[0] = images[0].rechunk({channel: -1})
        channels = images[0].shape[channel] if channel is not None else 1

        # The module's own answer for a sample: its result class, or its
        # refusal of these arguments, raised here.
        samples = [np.ones(_sample_shape(images[0], channel), dtype=images[0].dtype)]
        if image_count == 2:
            images[1], divisor_sample = _divisor_like(images, samples)
            samples.append(divisor_sample)
        parameter_samples = [_parameter_sample(p, channels) if dask.is_dask_collection(p) else p
                             for p in parameters]
        keywords = {} if channel_axis is _point.LAST_IF_THREE else {"channel_axis": channel_axis}
        dtype = numpy_function(*samples, *parameter_samples, **keywords).dtype

        return da.map_blocks(_apply, name, channel_axis, image_count, *images,
                             *[_lazy_parameter(p) for p in parameters], dtype=dtype,
                             meta=np.empty((0,) * images[0].ndim, dtype=dtype),
                             name=f"fotrel-{name}")

    function.__name__ = function.__qualname__ = name
    function.__module__ = __name__
    function.__signature__ = signature
    function.__doc__ = (numpy_function.__doc__ or "") + (
        "\n\nOn dask arrays: block by block, the result in the images' chunks; lazy "
        "parameters computed once.")
    return function


# One function per element-wise module of the build (block by block is the
# same call only for those), made from its description.
_NAMED = {name: _point_function(name, entry["image_count"])
          for name, entry in ((n, fotrel._fotrel.catalog_entry(n)) for n in fotrel._NAMED)
          if entry["elementwise"]}
globals().update(_NAMED)
__all__ = sorted(_NAMED)
