import pathlib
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
