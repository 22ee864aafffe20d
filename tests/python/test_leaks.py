"""Nothing leaks and nothing is left behind: thousands of calls over the successful path
and every failing one (binding, conversion, each decoder error, the internal fault, a
picture too large to allocate) leave the traced memory and the reference counts of the
arguments unchanged.

Run as a script (`python tests/python/test_leaks.py --representative`) it makes a few
calls of every case and nothing else, for valgrind (scripts/sanitize.sh).
"""

from __future__ import annotations

import contextlib
import gc
import pathlib
import sys
import tracemalloc
from dataclasses import dataclass, field
from typing import Any

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

from corvane import _tessel  # noqa: E402
from framebuild import MODE_420, MODE_444, Frame, header  # noqa: E402

decode_frame = _tessel.decode_frame

ITERATIONS = 2000
WARMUP = 1000
# Allowed growth of traced memory over ITERATIONS calls. A call that kept even one small
# object (a message string, an exception, a 33-byte empty bytes object) would leave tens of
# kilobytes; the slack covers the interpreter's own free lists and caches.
SLACK_BYTES = 4096

# A picture of 69120 bytes comes from bytes(n) (storage calloc'ed), a smaller one is zeroed
# by hand: both allocation paths are covered. 160 x 144 is exactly 90 macroblocks of 4:2:0.
BIG_W, BIG_H = 160, 144
assert 3 * BIG_W * BIG_H >= 1 << 16


def _frame_444() -> bytes:
    return (
        Frame(MODE_444)
        .vq_one(2)
        .vq([(1, (80, 90, 200)), 3], [i & 1 for i in range(64)])
        .dct((12, [(1, 3), (8, -2)]), 1, -1)
        .end()
        .bytes()
    )


def _frame_420() -> bytes:
    f = Frame(MODE_420)
    for i in range(90):
        f.dct((i % 5 - 2, [(1 + i % 63, 1)]), 1, 0, -1, (0, [(2, -1)]), 2, secondary=i % 2 == 1)
    return f.end().bytes()


def _never_ending() -> bytes:
    """4097 one-colour VQ blocks and no FRAME_END: the block limit of any picture of up to
    262207 pixels (4096) ends it, after little work per block."""
    f = Frame(MODE_444)
    for _ in range(4097):
        f.vq_one(0)
    return f.bytes()


class Index:
    def __init__(self, value: Any) -> None:
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    """Raises a new exception on every call (raising one instance again and again would
    grow its traceback)."""

    def __init__(self, exc_type: type[BaseException]) -> None:
        self.exc_type = exc_type

    def __index__(self):
        raise self.exc_type("from __index__")


END = Frame(MODE_444).end().bytes()
FRAME_444 = _frame_444()
FRAME_420 = _frame_420()
NEVER_ENDING = _never_ending()


class _FaultingIndex:
    """An __index__ that itself ends in an internal fault (capacity overflow)."""

    def __index__(self):
        return decode_frame(END, 2**32, 2**32)


def _fault_type() -> type:
    try:
        decode_frame(END, 2**32, 2**32)
    except Exception:  # noqa: BLE001
        raise AssertionError("the internal fault is not an Exception") from None
    except BaseException as exc:  # noqa: BLE001
        return type(exc)
    raise AssertionError("no internal fault")


FAULT = _fault_type()


@dataclass
class Case:
    name: str
    args: tuple
    kwargs: dict = field(default_factory=dict)
    expected: type = bytes  # the result's type, or the exception's
    # The interpreter's own traceback printer (3.12) keeps a little memory for every
    # traceback it prints to sys.stderr; with sys.stderr set to None it prints nothing, so
    # what remains measured is the module's part of the call.
    mute_python_stderr: bool = False

    def call(self) -> None:
        try:
            result = decode_frame(*self.args, **self.kwargs)
        except BaseException as exc:  # noqa: BLE001
            outcome = type(exc)
        else:
            outcome = type(result)
        if outcome is not self.expected:
            raise AssertionError(f"{self.name}: {outcome.__name__}, not {self.expected.__name__}")

    def watched(self) -> list:
        return [*self.args, *self.kwargs.values()]


CASES = [
    # success: a small picture, a large one (the calloc path), an empty one
    Case("success-444", (FRAME_444, 17, 9)),
    Case("success-420-large", (FRAME_420, BIG_W, BIG_H)),
    Case("success-keywords", (), {"height": Index(8), "codec_data": FRAME_444, "width": 8}),
    Case("success-empty", (FRAME_420, 0, 5)),
    # binding
    Case("too-many-positional", (FRAME_444, 8, 8, 8), expected=TypeError),
    Case("unexpected-keyword", (FRAME_444, 8, 8), {"extra": 1}, expected=TypeError),
    Case("multiple-values", (FRAME_444, 8), {"width": 8}, expected=TypeError),
    Case("missing", (FRAME_444,), expected=TypeError),
    # conversion
    Case("data-bytearray", (bytearray(FRAME_444), 8, 8), expected=TypeError),
    Case("data-none", (None, 8, 8), expected=TypeError),
    Case("width-float", (FRAME_444, 8.0, 8), expected=TypeError),
    Case("width-negative", (FRAME_444, -1, 8), expected=OverflowError),
    Case("height-too-big", (FRAME_444, 8, 2**64), expected=OverflowError),
    Case("index-not-int", (FRAME_444, Index("8"), 8), expected=TypeError),
    Case("index-raises", (FRAME_444, 8, RaisingIndex(KeyError)), expected=KeyError),
    Case("index-raises-typeerror", (FRAME_444, RaisingIndex(TypeError), 8), expected=TypeError),
    # each decoder error; the last two fail after the picture was allocated
    Case("too-short", (b"\x00\x00\x01", 8, 8), expected=ValueError),
    Case("unknown-mode", (b"\x00\x00\x01\x02" + bytes(8), 8, 8), expected=ValueError),
    Case("no-stream", (header(MODE_444) + bytes(7), 8, 8), expected=ValueError),
    Case("unknown-flag", (Frame(MODE_420).vq_one(1).code(3).bytes(), BIG_W, BIG_H), expected=ValueError),
    Case("block-limit", (NEVER_ENDING, BIG_W, BIG_H), expected=ValueError),
    # the internal fault, raised directly and through an __index__ method
    Case("capacity-overflow", (END, 2**32, 2**31), expected=FAULT),
    Case("fault-in-index", (END, _FaultingIndex(), 8), expected=FAULT, mute_python_stderr=True),
    # a picture that cannot be allocated (3 * 2^61 bytes fits a signed 64-bit count)
    Case("memory", (FRAME_444, 2**31, 2**30), expected=MemoryError),
]


def _run(case: Case, n: int) -> None:
    for _ in range(n):
        case.call()


def test_cases_cover_every_outcome():
    outcomes = {case.expected for case in CASES}
    assert outcomes == {bytes, TypeError, OverflowError, KeyError, ValueError, FAULT, MemoryError}


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_no_leak(case, capfd):
    watched = case.watched()
    stderr = None if case.mute_python_stderr else sys.stderr
    with contextlib.redirect_stderr(stderr):
        tracemalloc.start()
        try:
            # The interpreter keeps caches of its own that a few hundred calls fill or
            # replace (up to some 20 kB under ASan); growth after that is what counts.
            _run(case, WARMUP)
            gc.collect()
            refs = [sys.getrefcount(obj) for obj in watched]
            before = tracemalloc.get_traced_memory()[0]
            _run(case, ITERATIONS)
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
    capfd.readouterr()  # fault reports and tracebacks, one per call
    assert grown < SLACK_BYTES, f"{grown} bytes more after {ITERATIONS} calls"
    assert [sys.getrefcount(obj) for obj in watched] == refs


def test_result_is_owned_only_by_the_caller():
    # (An empty result is the interpreter's shared empty bytes object.)
    for args in [(FRAME_444, 17, 9), (FRAME_420, BIG_W, BIG_H)]:
        result = decode_frame(*args)
        assert sys.getrefcount(result) == 2


@pytest.mark.parametrize(
    "width, height",
    [
        (2**31, 2**30),
        (2**61, 1),
        (1, 3 * 2**59),
        (2**40, 2**20),
        # Byte counts 2**63 - 35 and up: a bytes object of the largest of them cannot hold
        # its own header within PY_SSIZE_T_MAX, and bytes(n) would say OverflowError.
        ((2**63 - 35) // 3, 1),
        ((2**63 - 32) // 3, 1),
        (1, (2**63 - 2) // 3),
    ],
)
def test_picture_too_large_raises_memory_error(width, height):
    from corvane._codec import inspect_frame

    assert 3 * width * height < 2**63  # not a capacity overflow
    with pytest.raises(MemoryError):
        decode_frame(END, width, height)
    # inspect_frame walks the frame as decode_frame decodes it, so it stops at the same place.
    with pytest.raises(
        MemoryError, match=rf"^cannot allocate {3 * width * height} bytes for a {width}x{height} picture$"
    ):
        inspect_frame(END, width, height)
    # the process carries on, and the next call is unaffected
    assert decode_frame(FRAME_444, 8, 8) == decode_frame(FRAME_444, 8, 8)


# Runs in a process of its own, whose address space is limited to what it has mapped
# already plus 1 MiB before each call.
_OUT_OF_MEMORY = """
import resource
from corvane import decode_into, encode_frame

w, h = 2048, 1024
frame = encode_frame(bytes(3 * w * h), w, h)
picture = bytearray(3 * w * h)
rgb = bytes(range(256)) * (3 * w * h // 256)

def mapped():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))

for call in (lambda: decode_into(frame, w, h, picture), lambda: encode_frame(rgb, w, h, subsampling="4:2:0")):
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (1 << 20), resource.RLIM_INFINITY))
    try:
        call()
        print("no MemoryError")
    except MemoryError as e:
        print(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_memory_errors_say_what_could_not_be_had():
    import os
    import subprocess

    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer maps terabytes of shadow memory, beyond any address-space limit")
    result = subprocess.run(
        [sys.executable, "-c", _OUT_OF_MEMORY], capture_output=True, text=True, check=True
    )
    assert result.stdout.splitlines() == [
        "cannot allocate the memory to decode a 2048x1024 frame in place",
        "cannot allocate the memory to encode a 2048x1024 picture",
    ]


def main(argv: list[str]) -> int:
    if argv != ["--representative"]:
        print("usage: test_leaks.py --representative", file=sys.stderr)
        return 2
    # A few calls of every case, for a run under valgrind; the fault reports are expected.
    for case in CASES:
        _run(case, 3)
    print(f"{len(CASES)} cases, 3 calls each")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
