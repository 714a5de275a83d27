# What a caller gets back instead of a result: a module's errors and
# warnings as Python's, refusals of what no host class holds, running out
# of memory, and nothing that reaches the interpreter's own memory.
import pickle
import warnings

import numpy as np
import pytest

import fotrel

IMAGE = np.arange(12, dtype=np.uint16).reshape(3, 4)

# (call, identifier, message) as the modules give them
MODULE_ERRORS = {
    "pixquot_too_few": (lambda: fotrel.call("pixquot", IMAGE), "Fotrel:pixratio:tooFewInputs",
                        "Too few inputs."),
    "pixquot_too_many": (lambda: fotrel.call("pixquot", IMAGE, IMAGE, IMAGE),
                         "Fotrel:pixratio:tooManyInputs", "Too many inputs."),
    "pixquot_class": (lambda: fotrel.pixquot(IMAGE, IMAGE.astype(np.int16)),
                      "Fotrel:pixquot:classMismatch",
                      "Input argument 2 must have the class of input argument 1."),
    "pixquot_size": (lambda: fotrel.pixquot(IMAGE, IMAGE[:2]), "Fotrel:pixquot:sizeMismatch",
                     "Input argument 2 must have the size of input argument 1."),
    "pixquot_int64": (lambda: fotrel.pixquot(IMAGE.astype(np.int64), IMAGE.astype(np.int64)),
                      "Fotrel:pixquot:unsuppDataType", "Unsupported data type."),
    "lutquot_class": (lambda: fotrel.lutquot(IMAGE.astype(np.float64), 2), "",
                      "\nUses only uint16 for now!!!\n "),
    "lutquot_column": (lambda: fotrel.lutquot(IMAGE, [[1], [2]]), "",
                       "Input Arg 2 must be a row vector."),
    "lutprod_single": (lambda: fotrel.lutprod(IMAGE, np.array([[2]], np.float32)), "",
                       "Input Arg 2 must be a row vector."),
    "lutquot_planes_scalar": (lambda: fotrel.lutquot(np.stack([IMAGE] * 3, axis=2), 2), "",
                              "Input Arg 2 must be a 1 x 3 array."),
    "lutquot_four_planes": (lambda: fotrel.lutquot(np.stack([IMAGE] * 4, axis=2), 2), "",
                            "Input Arg 1 must be a 2-D array or an M x N x 3 array."),
    "lutcurve_arg3": (lambda: fotrel.lutcurve(IMAGE, 0, np.ones((1, 1), np.float32), 0, 1, 1), "",
                      "Input Arg 3 must be a scalar."),
    "lutcurve_too_few": (lambda: fotrel.call("lutcurve", IMAGE, 0, 1), "",
                         "Too few input arguments."),
}


@pytest.mark.parametrize("case", MODULE_ERRORS.values(), ids=MODULE_ERRORS.keys())
def test_module_errors_arrive_exactly(case):
    call, identifier, message = case
    with pytest.raises(fotrel.ModuleError) as raised:
        call()
    assert isinstance(raised.value, RuntimeError)
    assert raised.value.identifier == identifier
    assert raised.value.message == message


def test_module_error_survives_pickling(echo):
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.call(echo, 1.0, 2.0)
    again = pickle.loads(pickle.dumps(raised.value))
    assert (again.identifier, again.message) == ("qzecho:failed", 'Echo failed:\n"as asked"')
    with pytest.raises(fotrel.ModuleError) as raised:
        fotrel.call(echo, 1.0, 3.0)
    assert (raised.value.identifier, raised.value.message) == ("", "Plain failure.")


def test_warnings_arrive_in_order(echo, always_warn):
    result = fotrel.call(echo, IMAGE, 1.0)
    np.testing.assert_array_equal(result, IMAGE)
    assert [type(w.message) for w in always_warn] == [fotrel.ModuleWarning] * 2
    assert [str(w.message) for w in always_warn] == ['first line\nsecond "line"', "tab\there"]


def test_complex_input_warns_and_uses_the_real_part(always_warn):
    result = fotrel.pixquot(IMAGE + 5j, np.full(IMAGE.shape, 2 - 1j))
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, IMAGE / 2.0)
    assert [str(w.message) for w in always_warn] == ["Ignoring imaginary part of input."]
    with pytest.raises(fotrel.ModuleWarning):
        with warnings.catch_warnings():
            warnings.simplefilter("error", fotrel.ModuleWarning)
            fotrel.pixquot(IMAGE + 1j, IMAGE + 0.0)


def test_results_asked_for_and_none_given(echo):
    assert fotrel.call(echo, 1.0, 6.0, nargout=3).item() == 3.0
    assert fotrel.call(echo, 1.0, 6.0, nargout=0).item() == 0.0
    assert fotrel.call(echo, 1.0, 6.0, nargout=1024).item() == 1024.0
    assert fotrel.call(echo, 1.0, 5.0) is None


# (argument, what the TypeError names)
REFUSED = {
    "float16": (np.zeros((2, 2), np.float16), "float16"),
    "longdouble": (np.zeros(2, np.longdouble), "float128"),
    "object": (np.array([1, "a"], dtype=object), "object"),
    "strings": (np.array(["ab", "cd"]), "<U2"),
    "bytes": (np.array([b"ab"]), "S2"),
    "datetime": (np.array(["2024-01-01"], dtype="datetime64[D]"), "datetime64[D]"),
    "structured": (np.zeros(2, dtype=[("x", "u2"), ("y", "u2")]), "('x', '<u2')"),
    "python_string": ("text", "str"),
    "none": (None, "NoneType"),
    "ragged_list": ([[1, 2], [3]], "argument 2 (factor)"),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_what_no_class_holds_is_a_type_error(case):
    value, named = case
    with pytest.raises(TypeError) as raised:
        fotrel.lutquot(IMAGE, value)
    assert "argument 2 (factor)" in str(raised.value) and named in str(raised.value)
    with pytest.raises(TypeError, match="argument 1 \\(image\\)"):
        fotrel.lutquot(value, 2)


def test_bad_calls_of_the_package():
    with pytest.raises(TypeError):
        fotrel.lutquot(IMAGE)
    with pytest.raises(TypeError):
        fotrel.lutquot(IMAGE, 2, 3)
    assert fotrel.lutquot(image=IMAGE, factor=2).shape == IMAGE.shape
    with pytest.raises(FileNotFoundError, match="nosuchmodule"):
        fotrel.call("nosuchmodule", 1)
    with pytest.raises(FileNotFoundError):
        fotrel.call("/no/such/file.so", 1)
    for nargout in (-1, 1.5, True, 1025, 2**40):
        with pytest.raises(ValueError):
            fotrel.call("pixquot", 1, 1, nargout=nargout)
    with pytest.raises(TypeError):
        fotrel.call(3, 1)


def test_a_missing_module_says_where_it_looked_in_the_packages_words():
    with pytest.raises(FileNotFoundError) as raised:
        fotrel.call("lutqout", IMAGE, 2)
    text = str(raised.value)
    assert "'lutqout' not found (looked for lutqout.so in " in text
    assert text.endswith("; did you mean lutquot?")
    # No word of the command-line host's; the folders searched may be named
    # anything, a checkout called qzrun among them.
    where = text[text.index(" in ") + 4 : text.index("); did you mean")]
    assert "qzrun" not in text.replace(where, "")


def test_a_name_is_found_once_until_the_module_path_changes(echo, tmp_path, monkeypatch):
    """The module a name stands for is looked up at its first call only; a
    new QZ_MODULE_PATH looks it up again, and a module found stays loaded."""
    import shutil
    first, second = tmp_path / "first", tmp_path / "second"
    for folder in (first, second):
        folder.mkdir()
        shutil.copy(echo, folder / "lookup.so")
    calls_since_load = 4.0  # what qzecho's second argument asks for
    monkeypatch.setenv("QZ_MODULE_PATH", str(first))
    assert fotrel.call("lookup", 0.0, calls_since_load).item() == 1
    (first / "lookup.so").unlink()
    assert fotrel.call("lookup", 0.0, calls_since_load).item() == 2
    monkeypatch.setenv("QZ_MODULE_PATH", f"{tmp_path / 'none'}:{second}")
    assert fotrel.call("lookup", 0.0, calls_since_load).item() == 1
    monkeypatch.setenv("QZ_MODULE_PATH", str(first))
    with pytest.raises(FileNotFoundError, match="lookup"):
        fotrel.call("lookup", 0.0, calls_since_load)
    # By its file, the module the name found: its calls go on.
    monkeypatch.setenv("QZ_MODULE_PATH", str(second))
    assert fotrel.call(str(second / "lookup.so"), 0.0, calls_since_load).item() == 2


def test_a_file_that_is_no_module(tmp_path):
    text = tmp_path / "notamodule.so"
    text.write_text("not a shared object")
    with pytest.raises(ImportError, match="notamodule"):
        fotrel.call(str(text), 1)


def test_out_of_memory_anywhere_in_a_call_is_memory_error():
    image = np.arange(64, dtype=np.uint16).reshape(8, 8)
    expected = fotrel.lutquot(image, 3.0)
    hook = fotrel._fotrel
    failures = 0
    for count in range(1000):
        hook.fail_allocation_after(count)
        try:
            result = fotrel.lutquot(image, 3.0)
        except MemoryError as error:
            assert str(error) == "Out of memory."
            failures += 1
            continue
        finally:
            pending = hook.allocation_failure_pending()
            hook.fail_allocation_after(-1)
        np.testing.assert_array_equal(result, expected)
        if pending:
            break
    assert failures > 0


def test_empty_and_huge_empty_arrays():
    assert fotrel.lutquot(np.zeros((0, 5), np.uint16), 2).shape == (0, 5)
    # Beyond the 32-bit sizes the lookup-table modules are built for, as the
    # host hands it over; regrouped, no element is there to address.
    with pytest.raises(fotrel.ModuleError, match="32-bit"):
        fotrel.call("lutquot", np.zeros((0, 2**40), np.uint16), 2)
    assert fotrel.lutquot(np.zeros((0, 2**40), np.uint16), 2).shape == (0, 2**40)
    assert fotrel.pixquot(np.zeros((2**35, 0)), np.zeros((2**35, 0))).shape == (2**35, 0)
