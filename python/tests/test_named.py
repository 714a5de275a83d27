# The functions named after the modules, made from their descriptions: one
# per module of the build in fotrel and (element-wise ones) in fotrel.dask,
# with the description's parameters, docstrings in Python's words, and type
# stubs that say the same.
import ast
import inspect
import pathlib
import re

import numpy as np
import pytest

import fotrel

NAMES = fotrel._fotrel.catalog_names()
PACKAGE = pathlib.Path(fotrel.__file__).parent


def test_every_module_of_the_build_has_a_function():
    assert NAMES, "the build describes no module"
    for name in NAMES:
        assert callable(getattr(fotrel, name)) and name in fotrel.__all__
    assert set(fotrel.__all__) == set(NAMES) | {"ModuleError", "ModuleWarning", "call",
                                                "get_threads", "set_threads"}


@pytest.mark.parametrize("name", NAMES)
def test_a_function_takes_the_descriptions_parameters_and_speaks_python(name):
    entry = fotrel._fotrel.catalog_entry(name)
    function = getattr(fotrel, name)
    parameters = inspect.signature(function).parameters
    positional = [n for n, p in parameters.items() if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert positional == entry["parameters"]
    # scikit-image's channel_axis, after them, where the module takes one
    # image element by element.
    keywords = [n for n, p in parameters.items() if p.kind is p.KEYWORD_ONLY]
    channels = entry["elementwise"] and entry["image_count"] == 1
    assert keywords == (["channel_axis"] if channels else [])
    assert entry["channel_axis"] == channels
    doc = function.__doc__
    for section in ("Parameters", "Returns", "Raises", "Notes"):
        assert f"\n{section}\n" in doc
    # The docstring names every parameter the signature has, channel_axis
    # too, and within the Parameters section.
    described = doc.split("\nParameters\n")[1].split("\nReturns\n")[0]
    for parameter in entry["parameters"] + keywords:
        assert f"\n{parameter} : " in described, parameter
    assert ("channel_axis" in doc) == channels
    # What the package takes beyond the module's own shapes: stacks, and a
    # second image that broadcasts.
    assert ("(..., H, W)" in described) == channels
    pair = entry["elementwise"] and entry["image_count"] == 2
    assert ("broadcasts to" in described) == pair
    # qzrun's words stay out: its file prefixes, its H x W shapes, its
    # class names where NumPy has dtypes, its argument names in capitals.
    # The modules' messages are quoted as they pass them.
    doc = re.sub(r'"[^"\n]*"', '""', doc)
    for words in ("uint16:FILE", "H x W", "1 x 3", "real double", "logical"):
        assert words not in doc, words
    capitals = {argument for argument, _ in entry["arguments"] if len(argument) > 1}
    assert not capitals & set(re.findall(r"\b[A-Z_]{2,}\b", doc)) - {"NaN", "IEEE"}


def test_a_function_refuses_arguments_its_signature_lacks():
    with pytest.raises(TypeError):
        fotrel.lutquot(np.zeros((2, 2), np.uint16))
    with pytest.raises(TypeError):
        fotrel.lutquot(np.zeros((2, 2), np.uint16), 2, 3)
    image = np.arange(6, dtype=np.uint16).reshape(2, 3)
    np.testing.assert_array_equal(fotrel.lutquot(factor=2, image=image),
                                  fotrel.lutquot(image, 2))


def test_dask_has_a_function_for_each_element_wise_module():
    dask = pytest.importorskip("fotrel.dask")
    elementwise = [n for n in NAMES if fotrel._fotrel.catalog_entry(n)["elementwise"]]
    assert sorted(dask.__all__) == sorted(elementwise)
    for name in elementwise:
        assert inspect.signature(getattr(dask, name)) == inspect.signature(getattr(fotrel, name))
        # Its docstring says what the NumPy function's does, channel_axis too.
        assert fotrel._fotrel.catalog_entry(name)["channel_axis"] == (
            "\nchannel_axis : " in getattr(dask, name).__doc__)


def _stub_functions(path):
    """{name: (positional parameters, keyword-only ones)}, and __all__."""
    tree = ast.parse(path.read_text())
    functions = {node.name: ([a.arg for a in node.args.args],
                             [a.arg for a in node.args.kwonlyargs])
                 for node in tree.body if isinstance(node, ast.FunctionDef)}
    listed = next(ast.literal_eval(node.value) for node in tree.body
                  if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    return functions, listed


def test_the_stubs_name_each_function_with_its_parameters():
    assert (PACKAGE / "py.typed").is_file()
    functions, listed = _stub_functions(PACKAGE / "__init__.pyi")
    assert sorted(listed) == sorted(fotrel.__all__)
    dask_functions, dask_listed = _stub_functions(PACKAGE / "dask.pyi")
    elementwise = [n for n in NAMES if fotrel._fotrel.catalog_entry(n)["elementwise"]]
    assert sorted(dask_listed) == sorted(elementwise) == sorted(dask_functions)
    # Each stub says what the function's signature says, channel_axis too.
    for name in NAMES:
        signature = inspect.signature(getattr(fotrel, name)).parameters.values()
        said = ([p.name for p in signature if p.kind is p.POSITIONAL_OR_KEYWORD],
                [p.name for p in signature if p.kind is p.KEYWORD_ONLY])
        assert said[0] == fotrel._fotrel.catalog_entry(name)["parameters"]
        assert functions[name] == said, name
        if name in elementwise:
            assert dask_functions[name] == said, name
