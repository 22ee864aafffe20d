import importlib.util
import pathlib
import shutil
import sys

import pytest

# The frame builder (and the reference model) live in tools/ so that scripts
# and benchmarks can use them too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

from framebuild import MODE_444, Frame  # noqa: E402

# Sizes whose byte count 3 * width * height does not fit a signed 64-bit
# number; the second pair wraps to exactly 0 in unsigned 64-bit arithmetic.
OVERFLOW_SIZES = [(2**32, 2**31), (2**32, 2**32), (2**64 - 1, 1), (1, 2**64 - 1), (2**62, 1)]


@pytest.fixture(scope="session")
def tessel():
    from corvane import _tessel

    return _tessel


@pytest.fixture(scope="session")
def end_frame():
    """The shortest valid frame: header, then FRAME_END in a zero-padded stream."""
    return Frame(MODE_444).end().bytes()


@pytest.fixture(scope="session")
def fault_type(tessel, end_frame):
    """The internal-fault exception type, caught from a capacity overflow."""
    with pytest.raises(BaseException) as info:
        tessel.decode_frame(end_frame, 2**32, 2**32)
    assert not isinstance(info.value, Exception)
    return info.type


# What the tests marked world drive, each with a check that it is there and
# where it comes from; `@pytest.mark.needs(name, ...)` skips a test, with that
# reason, where one is missing, so that `pytest -m world` without them says
# what to install instead of failing.
_PIP = "pip install -r tests/world-requirements.txt"
WORLD_TOOLS = {
    "vncdo": (lambda: pathlib.Path(sys.executable).with_name("vncdo").exists(), _PIP),
    "vncdotool": (lambda: importlib.util.find_spec("vncdotool") is not None, _PIP),
    "playwright": (lambda: importlib.util.find_spec("playwright") is not None, _PIP),
    "gvnccapture": (lambda: shutil.which("gvnccapture") is not None, "Debian's gvncviewer"),
    "chromium": (
        lambda: pathlib.Path(shutil.which("chromium") or "/usr/bin/chromium").exists(),
        "Debian's chromium",
    ),
    "novnc": (lambda: pathlib.Path("/usr/share/novnc/vnc_lite.html").exists(), "Debian's novnc"),
}


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    missing = [
        f"{name} ({WORLD_TOOLS[name][1]})"
        for mark in item.iter_markers("needs")
        for name in mark.args
        if not WORLD_TOOLS[name][0]()
    ]
    if missing:
        pytest.skip("needs " + ", ".join(dict.fromkeys(missing)))
