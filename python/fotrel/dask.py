"""The point operations of fotrel on dask arrays, block by block.

Each element-wise module of the build has a function here, named after it;
each takes the arguments of its NumPy namesake, with the images as
dask arrays (NumPy arrays are wrapped), and returns a dask array with the
images' chunks: the operations are element-wise, so blocks need no overlap.
The channel axis of an (H, W, 3) image is brought into one chunk, since a
module takes the three planes of a block together. The dtype of the result
is known without computing anything: a 1 x 1 (x 3) sample of the images is
run through the module at once, which also raises a module's refusal of the
arguments (wrong class, wrong factor) before any block is computed.
"""

import functools
import inspect

import dask.array as da
import numpy as np

import fotrel

def _apply(name, parameters, *blocks):
    return getattr(fotrel, name)(*blocks, *parameters)


def _sample_shape(image):
    """A 1 x 1 (x 3) stand-in for an image's shape."""
    return tuple(3 if axis == 2 and size == 3 else 1 for axis, size in enumerate(image.shape))


def _host_dims(shape):
    """The host's dimensions of a NumPy shape: a 1-D array is a row, a 0-d one
    1 x 1, trailing singletons past the second are dropped."""
    dims = [1] * (2 - len(shape)) + list(shape) if len(shape) < 2 else list(shape)
    while len(dims) > 2 and dims[-1] == 1:
        dims.pop()
    return dims


def _point_function(name, image_count):
    numpy_function = fotrel._NAMED[name]
    signature = inspect.signature(numpy_function)

    def function(*args, **kwargs):
        arguments = list(signature.bind(*args, **kwargs).args)
        images = [da.asarray(image) for image in arguments[:image_count]]
        parameters = tuple(arguments[image_count:])
        if images[0].ndim == 3:
            images = [image.rechunk({2: -1}) if image.ndim == 3 else image for image in images]
        if len(images) == 2 and images[0].shape == images[1].shape:
            images[1] = images[1].rechunk(images[0].chunks)

        # The module's own answer for a sample: its result class, or its
        # refusal of these arguments (a divisor of another size among them),
        # raised here.
        samples = [np.ones(_sample_shape(image), dtype=image.dtype) for image in images]
        if len(images) == 2 and images[1].shape != images[0].shape:
            if _host_dims(images[1].shape) == _host_dims(images[0].shape):
                # Shapes the host takes as one (a trailing 1) become one here too.
                images[1] = images[1].reshape(images[0].shape).rechunk(images[0].chunks)
                samples[1] = samples[0].astype(images[1].dtype)
            else:
                samples[1] = np.ones(samples[0].shape[:-1] + (samples[0].shape[-1] + 1,),
                                     dtype=images[1].dtype)
        dtype = numpy_function(*samples, *parameters).dtype

        return da.map_blocks(functools.partial(_apply, name, parameters), *images,
                             dtype=dtype, meta=np.empty((0,) * images[0].ndim, dtype=dtype),
                             name=f"fotrel-{name}")

    function.__name__ = function.__qualname__ = name
    function.__module__ = __name__
    function.__signature__ = signature
    function.__doc__ = (numpy_function.__doc__ or "") + (
        "\n\nOn dask arrays: block by block, the result in the images' chunks.")
    return function


# One function per element-wise module of the build (block by block is the
# same call only for those), made from its description.
_NAMED = {name: _point_function(name, entry["image_count"])
          for name, entry in ((n, fotrel._fotrel.catalog_entry(n)) for n in fotrel._NAMED)
          if entry["elementwise"]}
globals().update(_NAMED)
__all__ = sorted(_NAMED)
