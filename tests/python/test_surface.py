"""The Python surface of corvane._tessel: module attributes, argument binding
and conversion, and how decoder errors and internal faults reach Python."""

import gc
import importlib
import inspect
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import OVERFLOW_SIZES
from framebuild import MODE_444, Frame

VERSION = "corvane._tessel 1.0.1"

# One 8 x 8 block of the starting colour of slot 1, (74, 255, 255).
FRAME = Frame(MODE_444).vq_one(1).end().bytes()
PICTURE = bytes([74, 255, 255]) * 64


class Index:
    """An object that is not an int but converts through __index__."""

    def __init__(self, result):
        self.result = result
        self.calls = 0

    def __index__(self):
        self.calls += 1
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Outer:
    class Inner:
        pass


class TypeErrorChild(TypeError):
    pass


# --- module -----------------------------------------------------------------


def test_module_attributes(tessel):
    assert tessel.__name__ == "corvane._tessel"
    assert tessel.__doc__ == ""
    assert type(tessel.__all__) is list
    assert tessel.__all__ == ["decoder_version", "decode_frame"]
    public = {name for name in vars(tessel) if not name.startswith("_")}
    assert public == {"decoder_version", "decode_frame"}


@pytest.mark.parametrize(
    "name, text_signature, parameters",
    [
        ("decoder_version", "()", []),
        ("decode_frame", "(codec_data, width, height)", ["codec_data", "width", "height"]),
    ],
)
def test_function_attributes(tessel, name, text_signature, parameters):
    func = getattr(tessel, name)
    assert func.__name__ == name
    assert func.__doc__ is None
    assert func.__text_signature__ == text_signature
    assert func.__self__ is tessel
    assert func.__module__ == "corvane._tessel"
    sig = inspect.signature(func)
    assert list(sig.parameters) == parameters
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


def test_reimport_gives_the_same_module(tessel):
    name = tessel.__name__
    saved = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = saved
    assert again is saved
    assert again.__all__ == ["decoder_version", "decode_frame"]
    assert again.decode_frame(FRAME, 8, 8) == PICTURE


def test_decoder_version(tessel):
    first, second = tessel.decoder_version(), tessel.decoder_version()
    assert first == VERSION and type(first) is str
    assert first is not second  # a new object per call
    with pytest.raises(TypeError):
        tessel.decoder_version(1)
    with pytest.raises(TypeError):
        tessel.decoder_version(x=1)


# --- argument binding ---------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((FRAME, 8, 8), {}),
        ((), {"codec_data": FRAME, "width": 8, "height": 8}),
        ((), {"height": 8, "codec_data": FRAME, "width": 8}),
        ((FRAME,), {"height": 8, "width": 8}),
        ((FRAME, 8), {"height": 8}),
        ((type("Blob", (bytes,), {})(FRAME), 8, 8), {}),  # bytes subclass
        ((FRAME, Index(8), Index(8)), {}),
        ((FRAME,), {"width": Index(8), "height": 8}),
    ],
    ids=[
        "positional",
        "keywords",
        "keywords-shuffled",
        "data-positional",
        "height-keyword",
        "bytes-subclass",
        "index-objects",
        "index-keyword",
    ],
)
def test_accepted_argument_forms(tessel, args, kwargs):
    assert tessel.decode_frame(*args, **kwargs) == PICTURE


def test_true_and_index_sizes(tessel):
    assert tessel.decode_frame(FRAME, True, True) == bytes([74, 255, 255])
    assert tessel.decode_frame(FRAME, False, 5) == b""
    assert len(tessel.decode_frame(FRAME, Index(640), 1)) == 640 * 3


def test_int_subclass_is_not_asked_for_index(tessel):
    class Width(int):
        def __index__(self):
            raise AssertionError("__index__ called on an int subclass")

    assert tessel.decode_frame(FRAME, Width(8), Width(8)) == PICTURE


TOO_MANY = "decode_frame() takes 3 positional arguments but {} were given"
UNEXPECTED = "decode_frame() got an unexpected keyword argument '{}'"
MULTIPLE = "decode_frame() got multiple values for argument '{}'"
MISSING = "decode_frame() missing {} required positional argument{}: {}"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((FRAME, 8, 8, 8), {}, TOO_MANY.format(4)),
        ((FRAME, 8, 8, 8, 8), {}, TOO_MANY.format(5)),
        # too many positionals is reported before any keyword is looked at
        ((FRAME, 8, 8, 8), {"extra": 1}, TOO_MANY.format(4)),
        ((FRAME, 8, 8, 8), {"width": 1}, TOO_MANY.format(4)),
        ((FRAME, 8, 8), {"extra": 1}, UNEXPECTED.format("extra")),
        # an unknown keyword wins over missing parameters
        ((FRAME,), {"extra": 1}, UNEXPECTED.format("extra")),
        ((FRAME, 8), {"Height": 8}, UNEXPECTED.format("Height")),
        ((FRAME, 8), {"width": 8}, MULTIPLE.format("width")),
        ((FRAME,), {"codec_data": FRAME}, MULTIPLE.format("codec_data")),
        # keywords are examined in the caller's order; the first bad one counts
        ((FRAME,), {"bogus": 1, "codec_data": FRAME}, UNEXPECTED.format("bogus")),
        ((FRAME,), {"codec_data": FRAME, "bogus": 1}, MULTIPLE.format("codec_data")),
        ((), {"width": 8, "width2": 8}, UNEXPECTED.format("width2")),
        ((FRAME, 8), {}, MISSING.format(1, "", "'height'")),
        ((FRAME,), {"height": 8}, MISSING.format(1, "", "'width'")),
        ((FRAME,), {}, MISSING.format(2, "s", "'width' and 'height'")),
        ((), {"width": 8}, MISSING.format(2, "s", "'codec_data' and 'height'")),
        ((), {"height": 8}, MISSING.format(2, "s", "'codec_data' and 'width'")),
        ((), {}, MISSING.format(3, "s", "'codec_data', 'width', and 'height'")),
        # binding happens before any conversion
        (("not bytes",), {}, MISSING.format(2, "s", "'width' and 'height'")),
        ((b"", -1, 1.5), {"extra": 1}, UNEXPECTED.format("extra")),
    ],
)
def test_binding_errors(tessel, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tessel.decode_frame(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keyword_that_is_not_utf8_text(tessel):
    with pytest.raises(TypeError) as info:
        tessel.decode_frame(FRAME, 8, 8, **{"\udc80": 1})
    assert type(info.value) is TypeError
    assert str(info.value).startswith("decode_frame() got an unexpected keyword argument")


# --- argument conversion --------------------------------------------------------

NOT_BYTES = "argument 'codec_data': '{}' object cannot be converted to 'PyBytes'"
NOT_INT = "argument '{}': '{}' object cannot be interpreted as an integer"


@pytest.mark.parametrize(
    "args, message",
    [
        ((bytearray(FRAME), 8, 8), NOT_BYTES.format("bytearray")),
        ((memoryview(FRAME), 8, 8), NOT_BYTES.format("memoryview")),
        (("text", 8, 8), NOT_BYTES.format("str")),
        ((None, 8, 8), NOT_BYTES.format("NoneType")),
        ((12, 8, 8), NOT_BYTES.format("int")),
        ((Outer.Inner(), 8, 8), NOT_BYTES.format("Outer.Inner")),  # the qualified name
        ((FRAME, 8.0, 8), NOT_INT.format("width", "float")),
        ((FRAME, 8, "8"), NOT_INT.format("height", "str")),
        ((FRAME, None, 8), NOT_INT.format("width", "NoneType")),
        # conversion order: data, then width, then height; the first failure wins
        (("text", -1, 1.5), NOT_BYTES.format("str")),
        ((b"", 1, 1.5), NOT_INT.format("height", "float")),
        ((FRAME, 1.5, -1), NOT_INT.format("width", "float")),
        # an exact TypeError from __index__ gets the argument name
        ((FRAME, Index(TypeError("no size")), 8), "argument 'width': no size"),
        ((FRAME, 8, Index(TypeError("no size"))), "argument 'height': no size"),
    ],
)
def test_conversion_type_errors(tessel, args, message):
    with pytest.raises(TypeError) as info:
        tessel.decode_frame(*args)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_index_returning_non_int_gets_argument_name(tessel):
    with pytest.raises(TypeError) as info:
        tessel.decode_frame(FRAME, Index("8"), 8)
    assert type(info.value) is TypeError
    assert str(info.value).startswith("argument 'width': ")
    assert "non-int" in str(info.value)


@pytest.mark.parametrize(
    "args, exc_type",
    [
        ((FRAME, -1, 8), OverflowError),
        ((FRAME, 8, 2**64), OverflowError),
        ((FRAME, 2**100, 8), OverflowError),
        ((FRAME, Index(-1), 8), OverflowError),
        ((b"", -1, 1.5), OverflowError),  # the width fails before the height is looked at
        ((FRAME, Index(TypeErrorChild("sub")), 8), TypeErrorChild),
        ((FRAME, 8, Index(ValueError("bad index"))), ValueError),
        ((FRAME, 8, Index(KeyError("k"))), KeyError),
    ],
)
def test_conversion_errors_pass_through_unnamed(tessel, args, exc_type):
    with pytest.raises(exc_type) as info:
        tessel.decode_frame(*args)
    assert type(info.value) is exc_type
    assert "argument" not in str(info.value)


def test_named_type_error_keeps_the_cause_and_drops_the_original(tessel):
    cause = KeyError("why")
    error = TypeError("no size")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        tessel.decode_frame(FRAME, Index(error), 8)
    assert str(info.value) == "argument 'width': no size"
    assert info.value is not error
    assert info.value.__cause__ is cause
    assert info.value.__context__ is None


def test_conversion_stops_at_the_first_failure(tessel):
    later = Index(8)
    with pytest.raises(OverflowError):
        tessel.decode_frame(FRAME, -1, later)
    with pytest.raises(TypeError):
        tessel.decode_frame(b"", 1.5, later)
    assert later.calls == 0


@pytest.mark.parametrize("size", [2**64 - 1, Index(2**64 - 1)])
def test_largest_size_reaches_the_driver(tessel, size):
    with pytest.raises(ValueError, match=r"^codec_data too short \(< 4 bytes\)$"):
        tessel.decode_frame(b"", size, 1)


# --- errors and faults ------------------------------------------------------------


def test_decode_error_is_a_plain_value_error(tessel):
    with pytest.raises(ValueError) as info:
        tessel.decode_frame(b"\x00\x00\x01", 8, 8)
    assert type(info.value) is ValueError
    assert info.value.args == ("codec_data too short (< 4 bytes)",)
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


def test_internal_fault_type(tessel, fault_type):
    assert fault_type.__bases__ == (BaseException,)
    assert not issubclass(fault_type, Exception)
    assert isinstance(fault_type.__doc__, str) and fault_type.__doc__
    assert all(value is not fault_type for value in vars(tessel).values())


@pytest.mark.parametrize("width, height", OVERFLOW_SIZES)
def test_capacity_overflow_is_an_internal_fault(tessel, fault_type, end_frame, capfd, width, height):
    try:
        tessel.decode_frame(end_frame, width, height)
    except Exception:  # noqa: BLE001 - the point is that this does not catch it
        pytest.fail("an Exception handler caught the internal fault")
    except BaseException as exc:  # noqa: BLE001
        fault = exc
    else:
        pytest.fail("no internal fault")
    assert type(fault) is fault_type
    assert fault.args == ("capacity overflow",)
    assert fault.__cause__ is None
    assert "capacity overflow" in capfd.readouterr().err
    # the process carries on and the next call is unaffected
    assert tessel.decode_frame(FRAME, 8, 8) == PICTURE


def test_fault_raised_inside_index_crosses_the_call(tessel, fault_type, end_frame, capfd):
    class FaultingIndex:
        def __index__(self):
            return tessel.decode_frame(end_frame, 2**32, 2**32)

    with pytest.raises(fault_type) as info:
        tessel.decode_frame(end_frame, FaultingIndex(), 8)
    assert info.value.args == ("capacity overflow",)
    assert "__index__" in capfd.readouterr().err  # the inner traceback is reported
    assert tessel.decode_frame(FRAME, 8, 8) == PICTURE


def test_no_reference_leaks(tessel, fault_type):
    data = bytes(FRAME)
    index = Index(8)
    big = 2**70
    array = bytearray(FRAME)
    calls = [
        lambda: tessel.decode_frame(data, 8, 8),
        lambda: tessel.decode_frame(data, 8, 8, 8),
        lambda: tessel.decode_frame(data, width=index, codec_data=data),
        lambda: tessel.decode_frame(array, index, 8),
        lambda: tessel.decode_frame(data, index, big),
        lambda: tessel.decode_frame(data[:3], index, index),
        lambda: tessel.decode_frame(data, big, index),
        lambda: tessel.decode_frame(data, 2**32, 2**32),
    ]
    watched = [data, index, big, array]

    def run_all():
        for call in calls:
            try:
                call()
            except BaseException:  # noqa: BLE001,S110
                pass

    run_all()  # warm up caches the interpreter may fill on first use
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        run_all()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before
    array.extend(b"\x00")  # no buffer export was left behind
    result = tessel.decode_frame(data, 8, 8)
    assert sys.getrefcount(result) == 2


def test_second_interpreter_is_refused(tmp_path):
    # A legacy sub-interpreter shares the process-wide module state, so the module must
    # refuse it. Run in a child process to keep this interpreter's state out of it.
    pytest.importorskip("_testcapi")
    result = tmp_path / "result.txt"
    inner = (
        "try:\n"
        "    import corvane._tessel\n"
        "    outcome = 'imported'\n"
        "except ImportError as e:\n"
        "    outcome = 'ImportError: ' + str(e)\n"
        f"open({str(result)!r}, 'w').write(outcome)\n"
    )
    code = f"import corvane._tessel, _testcapi\n_testcapi.run_in_subinterp({inner!r})\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    outcome = result.read_text()
    assert outcome.startswith("ImportError: ") and "sub-interpreters" in outcome, outcome


# A program that embeds Python, loads the module, finalises the interpreter and starts a
# new one in the same process. It loads the module from its file rather than importing the
# package: importlib.metadata, which the package imports, itself breaks re-initialisation
# of some interpreters (3.12.1 aborts with a double free).
EMBEDDING_PROGRAM = r"""
#include <Python.h>
int main(void) {
    for (int run = 1; run <= 2; ++run) {
        Py_Initialize();
        PyRun_SimpleString(
            "import importlib.util, os\n"
            "spec = importlib.util.spec_from_file_location('corvane._tessel', os.environ['TESSEL'])\n"
            "try:\n"
            "    print(repr(importlib.util.module_from_spec(spec).decoder_version()))\n"
            "except ImportError as e:\n"
            "    print('ImportError:', e)\n");
        if (Py_FinalizeEx() < 0) return 1;
    }
    return 0;
}
"""


def test_import_after_reinitialisation_is_refused(tessel, tmp_path):
    # The first interpreter's module object is dead after finalisation (its functions read
    # as None); the second interpreter must get an ImportError, not that object.
    compiler = shutil.which("cc") or shutil.which("gcc")
    version = sysconfig.get_python_version()
    config = Path(sys.base_prefix) / "bin" / f"python{version}-config"
    if not compiler or not config.exists():
        pytest.skip("needs a C compiler and python-config to build an embedding program")
    flags = []
    for args in (["--cflags"], ["--ldflags", "--embed"]):
        flags += shlex.split(subprocess.run([config, *args], capture_output=True, text=True).stdout)
    libdir = sysconfig.get_config_var("LIBDIR")
    flags += shlex.split(sysconfig.get_config_var("LINKFORSHARED") or "") + [f"-Wl,-rpath,{libdir}"]
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    built = subprocess.run([compiler, source, "-o", program, *flags], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"cannot build against libpython{version}: {built.stderr[-500:]}")

    env = dict(os.environ, PYTHONHOME=sys.base_prefix, TESSEL=tessel.__file__)
    out = subprocess.run([program], capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        repr(VERSION),
        "ImportError: corvane._tessel cannot be imported again after the interpreter that "
        "imported it was finalized: its module object died with it",
    ], out.stdout + out.stderr
