"""Exact, fast image point operations on NumPy arrays.

The project's modules, called through the host's embedding API from the
same module files qzrun loads: one function per module of the build, named
after it (fotrel.pixquot(a, b), fotrel.lutcurve(image, in_low, ...)), with
its parameters and docstring from the module's description, and
call(module, *args, nargout=1) for any module, by function name or path.

Arrays map to the host's classes by dtype (bool to logical, float64 to
double, float32 to single, int8 to uint64, complex64 and complex128);
Python numbers and lists are double arrays, as the host's literals, and so
are NumPy scalars and 1-D arrays given as parameters. The functions of the
modules that work element by element take stacks (..., H, W) and
(..., H, W, 3), a channel axis anywhere (channel_axis=), and pixquot a
number or a divisor that broadcasts; the result has the image's shape and,
where no copy was needed, its layout. call() passes arrays as they are: an
(H, W) array is the host's H x W, a 1-D array a 1 x n row and a 0-d one
1 x 1.
Errors of a module raise ModuleError, its warnings arrive as ModuleWarning.
The interpreter's lock is released while a module runs; calls of one module
take turns (a call cut into pieces, piece by piece), calls of different
modules run at once.
"""

import inspect
import numbers
import os
import warnings

import numpy as np

from . import _fotrel, _point
from ._version import __version__

# With the functions of the modules, added below.
__all__ = [
    "ModuleError",
    "ModuleWarning",
    "call",
    "get_threads",
    "set_threads",
]


# A child forked while another thread is in a call (multiprocessing's fork
# start method) gets a registry no thread holds: the fork waits for the
# calls in progress.
os.register_at_fork(before=_fotrel.before_fork,
                    after_in_parent=_fotrel.after_fork_in_parent,
                    after_in_child=_fotrel.after_fork_in_child)


class ModuleError(RuntimeError):
    """An error a module raised: .identifier and .message as it gave them."""

    def __init__(self, identifier, message):
        super().__init__(f"{identifier}: {message}" if identifier else message)
        self.identifier = identifier
        self.message = message

    def __reduce__(self):
        # Raised in a worker process, it reaches the client intact.
        return (type(self), (self.identifier, self.message))


class ModuleWarning(UserWarning):
    """A warning a module issued during a call."""


# The host's classes by dtype, from the host's class table; anything else
# has none.
_CLASSES = {np.dtype(dtype): name + (" (complex)" if complex_ else "")
            for dtype, name, complex_ in _fotrel.classes()}


def _describe(position, name):
    return f"argument {position} ({name})" if name else f"argument {position}"


def _as_array(value, position, name):
    """An argument as a NumPy array of a dtype some host class holds."""
    if isinstance(value, np.ndarray):
        array = value
    elif isinstance(value, (bool, np.bool_)):
        array = np.asarray(value, dtype=np.bool_)
    elif isinstance(value, np.generic):
        array = np.asarray(value)
    elif isinstance(value, numbers.Number):
        kind = np.complex128 if isinstance(value, numbers.Complex) and not isinstance(
            value, numbers.Real) else np.float64
        array = np.asarray(value, dtype=kind)
    elif isinstance(value, (list, tuple)):
        try:
            array = np.asarray(value)
        except ValueError as error:
            raise TypeError(f"{_describe(position, name)}: {error}") from None
        if array.dtype.kind in "biuf":
            array = array.astype(np.float64)
        elif array.dtype.kind == "c":
            array = array.astype(np.complex128)
    elif hasattr(value, "__array__") and not isinstance(value, (str, bytes)):
        array = np.asarray(value)
    else:
        raise TypeError(f"{_describe(position, name)}: a {type(value).__name__} is not an "
                        "array or a number")
    dtype = array.dtype
    if dtype.byteorder not in "=|" and dtype.newbyteorder("=") in _CLASSES:
        array = array.astype(dtype.newbyteorder("="))
    if array.dtype not in _CLASSES:
        raise TypeError(f"{_describe(position, name)}: dtype {dtype} has no host class "
                        f"({_fotrel.dtype_list()})")
    return array


def _host_form(array):
    """The array in the host's column-major order: itself when it is already."""
    return np.require(array, requirements=["F", "A"])


def _outcome(reply, stacklevel):
    ok, identifier, message, texts, result = reply
    for text in texts:
        warnings.warn(ModuleWarning(text), stacklevel=stacklevel + 1)
    if not ok:
        if identifier == "qz:outOfMemory":
            raise MemoryError(message)
        raise ModuleError(identifier, message)
    return result


def _check_nargout(nargout):
    if not isinstance(nargout, numbers.Integral) or isinstance(nargout, bool) or nargout < 0:
        raise ValueError(f"nargout must be a whole number from 0 up, not {nargout!r}")
    # As qzrun's --nargout: the host makes a slot for each result asked for.
    if nargout > _fotrel.max_results:
        raise ValueError(f"nargout {nargout} asks for more than {_fotrel.max_results} results")
    return int(nargout)


def call(module, *args, nargout=1):
    """Calls a module by function name (found as qzrun finds it) or by path.

    The arguments go to the module as host arrays; nargout is the count of
    results asked for. Returns the first result as the host made it (an
    array of its dimensions, at least two), or None when it made none.
    """
    if not isinstance(module, (str, os.PathLike)):
        raise TypeError(f"module must be a function name or a path, not {type(module).__name__}")
    nargout = _check_nargout(nargout)
    module = os.fspath(module)
    _fotrel.locate(module)  # a missing module is reported before its arguments
    arrays = [_host_form(_as_array(value, i + 1, None)) for i, value in enumerate(args)]
    return _outcome(_fotrel.call(module, arrays, nargout), 2)


def _call_point(name, args, image_count, names, channel_axis=_point.LAST_IF_THREE,
                elementwise=True):
    """A point operation: the leading image_count arguments are the images,
    the rest parameters (NumPy scalars and 1-D arrays taken as numbers and
    lists are). The images go to the module regrouped in their own memory
    order (fotrel/_point.py), and the result comes back in the image's shape
    and layout."""
    if image_count == 2:
        args = _point.numbers_in_class(args, names)
    args = [value if i < image_count else _point.parameter(value) for i, value in enumerate(args)]
    arrays = [_as_array(value, i + 1, names[i] if i < len(names) else None)
              for i, value in enumerate(args)]

    # Warnings point at the caller's line: past run, point_call (or not),
    # _call_point and the named function.
    def run(host_arrays, pieces=None, depth=5):
        return _outcome(_fotrel.call(name, [_host_form(a) for a in host_arrays], 1, pieces),
                        depth)

    images, parameters = arrays[:image_count], arrays[image_count:]
    result = _point.point_call(run, images, parameters, channel_axis) if elementwise else None
    if result is not None:
        return result
    # As given: the module judges shapes it cannot take.
    result = run(arrays, depth=4)
    shape = arrays[0].shape if arrays else ()
    if result is None or result.size != int(np.prod(shape)):
        return result
    return result.reshape(shape, order="F")


def _point_function(name):
    """The function of a module the build describes: its parameters, in
    lower case, and its docstring come from the module's description."""
    entry = _fotrel.catalog_entry(name)
    names = entry["parameters"]
    image_count = entry["image_count"]
    # Only a module that works element by element is regrouped, and one
    # image of it may have a channel axis.
    elementwise = bool(entry["elementwise"])
    channels = bool(entry["channel_axis"])
    parameters = [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in names]
    if channels:
        # scikit-image's convention: the axis of the channels, None for none.
        parameters.append(inspect.Parameter("channel_axis", inspect.Parameter.KEYWORD_ONLY,
                                            default=_point.LAST_IF_THREE))
    signature = inspect.Signature(parameters)
    count = len(names)

    def function(*args, **kwargs):
        # Plain arguments of a call below the size that is cut into pieces
        # go straight to the module (see _fotrel.call_plain); the rest take
        # the way below, which gives the same results.
        if not kwargs and len(args) == count:
            reply = _fotrel.call_plain(name, image_count, elementwise, args, _point.SPLIT_BYTES)
            if reply is not NotImplemented:
                return _outcome(reply, 2) if type(reply) is tuple else reply
        bound = signature.bind(*args, **kwargs)
        channel_axis = bound.kwargs.get("channel_axis", _point.LAST_IF_THREE)
        return _call_point(name, list(bound.args), image_count, names, channel_axis,
                           elementwise)

    function.__name__ = function.__qualname__ = name
    function.__module__ = __name__
    function.__signature__ = signature
    function.__doc__ = entry["docstring"]
    return function


# One function per module of the build, made from its description.
_NAMED = {name: _point_function(name) for name in _fotrel.catalog_names()}
globals().update(_NAMED)
__all__ = sorted(__all__ + list(_NAMED))


def set_threads(count):
    """Sets the worker threads of each module call (QZ_NUM_THREADS).

    Waits for the calls in progress, then unloads the loaded modules so that
    each starts its threads anew at its next call (cached tables are then
    built again). 1 keeps every call on the calling thread; more than
    256 (the most a module starts) is refused with ValueError.
    """
    if not isinstance(count, numbers.Integral) or isinstance(count, bool) or count < 1:
        raise ValueError(f"the thread count must be a whole number from 1 up, not {count!r}")
    # As qzrun's --threads: refused, never cut quietly to what a pool starts.
    if count > _fotrel.max_threads:
        raise ValueError(f"the thread count {count} is more than the {_fotrel.max_threads} "
                         "threads a module starts")
    _fotrel.set_threads(int(count))


def get_threads():
    """The worker threads of each module call: set_threads's count, else
    QZ_NUM_THREADS, else every core the process may run on."""
    return _fotrel.thread_count()
