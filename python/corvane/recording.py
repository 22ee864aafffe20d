"""Recordings: what a console showed, kept in a file that a crash cannot spoil.

A recording is a file header and then append-only records, each with a kind,
a timestamp, a length, a payload and a CRC-32C over all of them (the layout
is in docs/recording-format.md). `RecordingWriter` decodes every frame onto a
`Screen` of its own before it records it, so only frames that decode are
kept, and it adds a keyframe (the whole picture, compressed with zstandard)
every `keyframe_interval` seconds and at every size change. `Recording` reads
the file back: the frames in order, and `screen_at(t)`, which decodes the
last keyframe at or before `t` and the frames after it up to `t`.

A reader never returns a wrong picture. A file that ends early (the recorder
was killed) reads up to its last complete record and says so; a record whose
checksum fails raises `CorruptRecordError` with its offset, or, with
``salvage=True``, is skipped with everything up to the next keyframe and the
time span it cost is reported; `screen_at` inside that span raises.

Needs zstandard and crc32c (``pip install 'corvane[record]'``); they are
imported when a writer or reader is made, so ``import corvane`` needs neither.
"""

from __future__ import annotations

import bisect
import logging
import math
import mmap
import numbers
import operator
import os
import struct
import threading
import time
from collections.abc import Buffer, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

from .screen import Screen

__all__ = [
    "MAGIC",
    "VERSION",
    "CorruptRecordError",
    "FrameRecord",
    "LostSpan",
    "LostSpanError",
    "Recording",
    "RecordingError",
    "RecordingWriter",
    "is_recording",
    "read_stream",
]

_writev = getattr(os, "writev", None)  # not on Windows
_IOV_MAX = 1024  # the least POSIX systems allow; a keyframe has at most 3 + 2 * 256 chunks

log = logging.getLogger("corvane.record")
# What goes wrong is also in the exceptions and attributes; the log is for an
# application that configures logging, and stays quiet otherwise.
log.addHandler(logging.NullHandler())

#: The first 8 bytes of every recording. Bytes 2-3 ("VR") are not a mode word of
#: the frame format, so no frame that decodes starts with them; the \r\n, \x1a
#: and \n catch a file mangled by a text-mode transfer, as in PNG.
MAGIC = b"\x89CVR\r\n\x1a\n"
VERSION = 1

# Record kinds. Kinds below 128 change the picture and a reader must know them;
# kinds from 128 up carry nothing a picture depends on and may be skipped.
SIZE, FRAME, KEYFRAME, INDEX, END = 1, 2, 3, 4, 5
KIND_NAMES = {SIZE: "size", FRAME: "frame", KEYFRAME: "keyframe", INDEX: "index", END: "end"}
ANCILLARY = 128

# File header: magic, u16 version, u16 flags (0), u32 CRC-32C of the 12 bytes before it.
_FILE_HEADER = struct.Struct("<8sHHI")
HEADER_SIZE = _FILE_HEADER.size  # 16
# Record header: u32 payload length, u8 kind, 3 zero bytes, f64 t (seconds), then
# u32 CRC-32C of those 16 bytes. The payload follows, then u32 CRC-32C of the
# header (all 20 bytes) and the payload.
_RECORD_HEAD = struct.Struct("<IB3sd")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
_SIZE_PAYLOAD = struct.Struct("<II")
_KEYFRAME_HEAD = struct.Struct("<IIHBx")  # width, height, band rows, method
_INDEX_SIZE = struct.Struct("<dII")  # t, width, height
_INDEX_KEYFRAME = struct.Struct("<dQ")  # t, offset
RECORD_OVERHEAD = 24
MAX_PAYLOAD = 0xFFFF_FFFF  # the u32 length
END_RECORD_SIZE = RECORD_OVERHEAD + 8
_ZERO3 = bytes(3)

#: Largest width and height a recording holds: 16384 x 16384 is 768 MiB of RGB.
MAX_SIDE = 16384
#: Rows per separately compressed band of a keyframe. A band is recompressed only
#: when a frame wrote into it since the last keyframe, so a clock that ticks costs
#: one band (64 x 1920 x 3 = 368,640 bytes at 1920x1080), not the whole picture.
#: 64 rows compress within 1% of the whole picture at once on desktop screens.
BAND_ROWS = 64
ZSTD = 1
_ZSTD_LEVEL = 1  # a 1920x1080 desktop: ~8 ms, 3% larger than level 3 at a third of its time


def _deps() -> tuple[Any, Any]:
    """(crc32c function, zstandard module), or ImportError that says how to get them."""
    try:
        import zstandard  # type: ignore[import-not-found, unused-ignore]
        from crc32c import crc32c  # type: ignore[import-not-found, unused-ignore]
    except ImportError as e:
        raise ImportError(
            f"recordings need zstandard and crc32c ({e.name} is missing): pip install 'corvane[record]'"
        ) from None
    return crc32c, zstandard


class RecordingError(ValueError):
    """A recording that cannot be read as asked. `offset` is the byte offset of
    the record at fault, or None."""

    def __init__(self, message: str, offset: int | None = None) -> None:
        super().__init__(message)
        self.offset = offset


class CorruptRecordError(RecordingError):
    """A record whose checksum fails or whose contents cannot be right. Where
    its header is whole, `kind` and `end` (the offset after it) are known."""

    offset: int  # always known for a damaged record

    def __init__(self, offset: int, reason: str, kind: int | None = None, end: int | None = None) -> None:
        super().__init__(f"damaged record at offset {offset}: {reason}", offset)
        self.reason = reason
        self.kind = kind
        self.end = end


class LostSpanError(RecordingError):
    """A time asked for lies in a span that a damaged record made unreadable."""


@dataclass(frozen=True, slots=True)
class FrameRecord:
    """One recorded frame: its time in seconds, the size of the screen it
    applies to, its bytes exactly as written, and the offset of its record."""

    t: float
    width: int
    height: int
    frame: bytes
    offset: int


@dataclass(frozen=True, slots=True)
class LostSpan:
    """Time that salvage could not read: from `start` (the last record read
    before the damage) up to `end` (the next keyframe; None when none follows),
    because of the damaged record at `offset`, whose bytes up to `resume` were
    skipped."""

    start: float
    end: float | None
    offset: int
    resume: int | None
    reason: str

    def covers(self, t: float) -> bool:
        return self.start <= t and (self.end is None or t < self.end)

    def describe(self) -> str:
        if self.end == self.start:
            return f"the damaged record at offset {self.offset} ({self.reason}) held no part of a picture"
        end = "the end" if self.end is None else f"{self.end:.3f} s"
        return (
            f"{self.start:.3f} s to {end} lost to the damaged record at offset {self.offset} ({self.reason})"
        )


def is_recording(path: str | os.PathLike[str]) -> bool:
    """Whether the file starts with a recording's magic."""
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


def _check_side(name: str, value: Any) -> int:
    try:
        if isinstance(value, bool):
            raise TypeError
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 1 <= value <= MAX_SIDE:
        raise ValueError(f"{name} must be from 1 to {MAX_SIDE}, not {value}")
    return value


def _bands(height: int, rows: int) -> range:
    return range(0, height, rows)


class RecordingWriter:
    """Records frames into a new file at `path` (an existing file is replaced),
    starting with a `width` x `height` screen.

    `write(frame, t)` decodes the frame onto the writer's own `screen` and
    appends it; `t` is seconds from the start, by default the time since the
    writer was made, and never decreases. A frame that does not decode raises
    the decoder's error and is not recorded. Each record reaches the operating
    system before the call returns, so a recorder that is killed leaves a file
    that reads up to its last complete record; with ``fsync=True`` the file is
    also synced to the disk at every keyframe and at `close`.

    A keyframe is written every `keyframe_interval` seconds (at the first frame
    at least that long after the one before) and at every size change. `close`
    (or leaving a ``with`` block) adds the index that lets a reader seek
    without scanning. Calls from several threads take turns (a lock).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        width: int,
        height: int,
        *,
        keyframe_interval: float = 2.0,
        fsync: bool = False,
    ) -> None:
        crc32c, zstandard = _deps()
        self._crc32c: Any = crc32c
        width = _check_side("width", width)
        height = _check_side("height", height)
        if isinstance(keyframe_interval, bool) or not isinstance(keyframe_interval, numbers.Real):
            raise TypeError(
                f"keyframe_interval must be a number of seconds, not {type(keyframe_interval).__name__}"
            )
        interval = float(keyframe_interval)
        if not interval > 0:  # also refuses NaN; inf means keyframes at size changes only
            raise ValueError(f"keyframe_interval must be above 0 seconds, not {keyframe_interval!r}")
        self._start: float = time.monotonic()
        self._interval: float = interval
        self._fsync: bool = bool(fsync)
        self._compressor: Any = zstandard.ZstdCompressor(level=_ZSTD_LEVEL)
        self._lock: threading.Lock = threading.Lock()
        self.path: Path = Path(path)
        self._file: Any = open(self.path, "wb", buffering=0)  # noqa: SIM115 - closed by close()
        self._offset: int = 0
        self._failed: BaseException | None = None
        self._closed: bool = False
        self._frames: int = 0
        self._sizes: list[tuple[float, int, int]] = []
        self._keyframes: list[tuple[float, int]] = []
        self._last_t: float = 0.0
        self._clock: bool = True  # whether the last write took its time from the clock
        self._pending: tuple[int, int] | None = None
        self._screen: Screen = Screen(width, height)
        self._bands: list[bytes] = []  # compressed bands of the last keyframe
        self._dirty: set[int] = set()
        self._keyframe_t: float = 0.0
        try:
            head = _FILE_HEADER.pack(MAGIC, VERSION, 0, 0)[:12]
            self._append([head, _U32.pack(self._crc32c(head))])
            self._start_size(0.0, width, height)
        except BaseException:
            self._file.close()
            raise
        log.info("recording %s: %dx%d, a keyframe every %g s", self.path, width, height, interval)

    # -- what the caller sees --------------------------------------------------

    @property
    def screen(self) -> Screen:
        """The picture as recorded so far, after the last frame written. Read it
        (tobytes, image, a view) to show what is recorded without decoding each
        frame twice; do not apply frames to it yourself. A size change
        replaces it with a new Screen at the first frame of the new size."""
        return self._screen

    @property
    def size(self) -> tuple[int, int]:
        """The (width, height) the next frame is decoded at."""
        if self._pending is not None:
            return self._pending
        return self._screen.width, self._screen.height

    @property
    def closed(self) -> bool:
        return self._closed

    def write(self, frame: Buffer, t: float | None = None) -> list[tuple[int, int, int, int]]:
        """Decode `frame` onto the screen and record it at time `t` (seconds from
        the start; None: the time since the writer was made). Returns the
        damage, as `Screen.apply` does. Raises ValueError for a time before the
        last one and the decoder's error for a frame that does not decode;
        either way nothing is recorded."""
        with self._lock:
            self._check_open()
            from_clock = t is None
            t = self._time(t)
            data = bytes(frame)  # what is decoded is what is recorded, even if the buffer changes
            if len(data) > MAX_PAYLOAD:
                raise ValueError(f"a frame of {len(data):,} bytes; a record holds at most {MAX_PAYLOAD:,}")
            if self._pending is not None:
                screen = Screen(*self._pending)
                damage = screen.apply(data)
                self._start_size(t, *self._pending, screen=screen)
                self._pending = None
            else:
                damage = self._screen.apply(data)
            self._record(FRAME, t, data)
            self._frames += 1
            self._last_t = t
            self._clock = from_clock
            for _, y, _, h in damage:
                self._dirty.update(range(y // BAND_ROWS, (y + h - 1) // BAND_ROWS + 1))
            if t - self._keyframe_t >= self._interval:
                self._keyframe(t)
            return damage

    def resize(self, width: int, height: int) -> None:
        """Change the screen size. The next frame is decoded onto a black screen
        of the new size, and the size change is recorded at that frame's time
        (so the picture before it stays in the recording up to then). A resize
        to the size the screen already has changes nothing."""
        width = _check_side("width", width)
        height = _check_side("height", height)
        with self._lock:
            self._check_open()
            current = (self._screen.width, self._screen.height)
            self._pending = None if (width, height) == current else (width, height)

    def close(self) -> None:
        """Write the index and close the file. Safe to call more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            try:
                if self._failed is None:
                    self._finish()
            finally:
                self._file.close()
            log.info(
                "recorded %s: %d frames, %.3f s, %d keyframes, %d bytes",
                self.path,
                self._frames,
                self._last_t,
                len(self._keyframes),
                self._offset,
            )

    def __enter__(self) -> RecordingWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        w, h = self.size
        return f"<corvane.RecordingWriter {str(self.path)!r} {w}x{h}, {self._frames} frames, {state}>"

    # -- inside ------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the recording is closed")
        if self._failed is not None:
            raise OSError(f"{self.path}: an earlier write failed, the recording stops there: {self._failed}")

    def _time(self, t: float | None) -> float:
        if t is None:
            now = time.monotonic() - self._start
            if now < self._last_t:
                raise ValueError(
                    f"the clock gives {now:.6f} s, before the last timestamp {self._last_t!r} s; "
                    "pass t explicitly on every write once any write has"
                )
            return now
        if type(t) is not float and (isinstance(t, bool) or not isinstance(t, numbers.Real)):
            raise TypeError(f"t must be a number of seconds, not {type(t).__name__}")
        t = float(t)
        if not math.isfinite(t) or t < 0:
            raise ValueError(f"t must be a finite number of seconds from 0 up, not {t!r}")
        if t < self._last_t:
            raise ValueError(f"timestamps must not decrease: {t!r} s after {self._last_t!r} s")
        return t

    def _append(self, chunks: list[bytes]) -> None:
        """Writes the chunks at the end of the file, in one system call where it
        can: keyframes go out with writev, so their bands are not joined first."""
        total = sum(map(len, chunks))
        try:
            if _writev is not None and total > 65536 and len(chunks) <= _IOV_MAX:
                n = _writev(self._file.fileno(), chunks)
            else:
                n = self._file.write(b"".join(chunks))
            if n != total:  # a short write: the rest follows
                rest = memoryview(b"".join(chunks))[n:]
                while rest:
                    rest = rest[self._file.write(rest) :]
        except BaseException as e:
            # Part of a record may be in the file: nothing may follow it, or a
            # reader would take a later record for the rest of this one.
            self._failed = e
            raise
        self._offset += total

    def _record(self, kind: int, t: float, *parts: bytes) -> int:
        """Appends one record whose payload is the parts; returns its offset."""
        offset = self._offset
        head = _RECORD_HEAD.pack(sum(map(len, parts)), kind, _ZERO3, t)
        head += _U32.pack(self._crc32c(head))
        crc = self._crc32c(head)
        for part in parts:
            crc = self._crc32c(part, crc)
        self._append([head, *parts, _U32.pack(crc)])
        return offset

    def _start_size(self, t: float, width: int, height: int, screen: Screen | None = None) -> None:
        """Records a size change at `t` and its keyframe, the black picture, and
        makes `screen` (default: a black one) the writer's picture."""
        self._record(SIZE, t, _SIZE_PAYLOAD.pack(width, height))
        self._sizes.append((t, width, height))
        black = self._compressor.compress(bytes(BAND_ROWS * width * 3))
        rows = [min(BAND_ROWS, height - y) for y in _bands(height, BAND_ROWS)]
        last = black if rows[-1] == BAND_ROWS else self._compressor.compress(bytes(rows[-1] * width * 3))
        self._bands = [black] * (len(rows) - 1) + [last]
        self._dirty = set()
        self._write_keyframe(t, width, height)
        if screen is None:
            self._screen = Screen(width, height)
        else:
            # The frame already applied onto it counts as written after the keyframe.
            self._screen = screen
            self._dirty = set(range(len(rows)))

    def _keyframe(self, t: float) -> None:
        w, h = self._screen.width, self._screen.height
        row = w * 3
        with memoryview(self._screen) as view, view.cast("B") as flat:
            for band in sorted(self._dirty):
                y = band * BAND_ROWS
                self._bands[band] = self._compressor.compress(flat[y * row : min(y + BAND_ROWS, h) * row])
        self._dirty = set()
        self._write_keyframe(t, w, h)

    def _write_keyframe(self, t: float, width: int, height: int) -> None:
        parts = [_KEYFRAME_HEAD.pack(width, height, BAND_ROWS, ZSTD)]
        for band in self._bands:
            parts += (_U32.pack(len(band)), band)
        offset = self._record(KEYFRAME, t, *parts)
        self._keyframes.append((t, offset))
        self._keyframe_t = t
        if self._fsync:
            os.fsync(self._file.fileno())

    def _finish(self) -> None:
        end = self._last_t
        if self._clock:
            end = max(end, time.monotonic() - self._start)
        if self._pending is not None:
            # Strictly after the last frame, which the old size still shows.
            t = max(end, math.nextafter(self._last_t, math.inf))
            self._start_size(t, *self._pending)
            self._pending = None
            end = t
        parts = [_U64.pack(self._frames), _U32.pack(len(self._sizes))]
        parts += [_INDEX_SIZE.pack(*s) for s in self._sizes]
        parts.append(_U32.pack(len(self._keyframes)))
        parts += [_INDEX_KEYFRAME.pack(*k) for k in self._keyframes]
        index = self._record(INDEX, end, b"".join(parts))
        self._record(END, end, _U64.pack(index))
        if self._fsync:
            os.fsync(self._file.fileno())
        self._last_t = end


class _Truncated(Exception):
    """The data stops inside a record: where, and how."""

    def __init__(self, offset: int, reason: str) -> None:
        super().__init__(reason)
        self.offset = offset
        self.reason = reason


class Recording:
    """A recording opened for reading.

    `duration`, `frame_count`, `sizes` (the (t, width, height) of every size
    change, the first at 0) and `keyframes` come from the index that a closed
    writer leaves at the end, or, where there is none (the recorder did not
    close it), from a scan of every record at opening. Iterating yields the
    frames as `FrameRecord`s in order; `screen_at(t)` returns a new `Screen`
    showing the picture after the last frame at or before `t`.

    A file that ends inside a record or without its index opens; `ends_early`
    is then True and `end_reason` says where and why. A damaged record raises
    `CorruptRecordError` with its offset (at opening when the file is scanned,
    or when iteration or `screen_at` reach it). With ``salvage=True`` every
    record is checked at opening, each damaged one is skipped together with
    what follows up to the next keyframe, and `lost` lists the time spans that
    cost; `screen_at` inside one raises `LostSpanError`. A damaged index (or
    end record) costs no picture: it is listed with an empty span.

    One thread at a time; open the file once per thread to read in several.
    """

    def __init__(self, path: str | os.PathLike[str], *, salvage: bool = False) -> None:
        self._crc32c, zstandard = _deps()
        self._zstd = zstandard
        self._decompressor = zstandard.ZstdDecompressor()
        self.path = Path(path)
        self.salvage = bool(salvage)
        self._mmap: mmap.mmap | None = None
        with open(self.path, "rb") as f:
            self.file_size = os.fstat(f.fileno()).st_size
            if self.file_size:
                self._mmap = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self._buf = memoryview(self._mmap) if self._mmap is not None else memoryview(b"")
        self.version = VERSION
        self.frame_count = 0
        self.duration = 0.0
        self.sizes: list[tuple[float, int, int]] = []
        self.keyframes: list[tuple[float, int]] = []
        self.lost: list[LostSpan] = []
        self.ends_early = False
        self.end_reason: str | None = None
        self.indexed = False
        self._skips: dict[int, LostSpan] = {}
        try:
            whole_header = self._read_header()
            if whole_header and not self.salvage and self._read_index():
                self.indexed = True
            elif whole_header:
                self._scan()
        except BaseException:
            self.close()
            raise
        self._keyframe_times = [t for t, _ in self.keyframes]
        if self.ends_early:
            log.warning("%s ends early: %s", self.path, self.end_reason)
        for span in self.lost:
            log.warning("%s: %s", self.path, span.describe())

    # -- what the caller sees --------------------------------------------------

    def __iter__(self) -> Iterator[FrameRecord]:
        """The frames in order, each with the size of the screen it applies to."""
        size: tuple[int, int] | None = None
        offset = HEADER_SIZE
        while True:
            span = self._skips.get(offset)
            if span is not None:
                if span.resume is None:
                    return
                offset = span.resume
            rec = self._next(offset)
            if rec is None:
                return
            kind, t, payload, end = rec
            rec = None
            if kind == FRAME:
                if size is None:
                    raise CorruptRecordError(offset, "a frame before any size record")
                frame = FrameRecord(t, size[0], size[1], bytes(payload), offset)
                # No view of the mapping may stay alive while the caller holds
                # the generator, or close() could not unmap the file.
                payload.release()
                yield frame
            elif kind == SIZE:
                size = self._size_payload(offset, payload)
            elif kind == KEYFRAME:
                size = self._keyframe_head(offset, payload)[:2]
            elif kind in (INDEX, END):
                return
            elif kind < ANCILLARY:
                raise CorruptRecordError(offset, f"unknown record kind {kind}")
            offset = end

    def screen_at(self, t: float) -> Screen:
        """A new Screen with the picture at `t` seconds: the last keyframe at or
        before `t` and the frames after it up to `t` (so frames at exactly `t`
        count). Before the first frame the screen is black; after the last
        it shows the last picture. Raises LostSpanError for a time in a span
        that salvage lost, CorruptRecordError for a damaged record on the way,
        and RecordingError when the file holds no picture at all."""
        return _Player(self, self._time(t)).screen

    def export(
        self,
        output: str | os.PathLike[str],
        *,
        start: float = 0.0,
        end: float | None = None,
        fps: float | None = None,
        scale: float = 1.0,
        progress: bool | None = None,
    ) -> int:
        """Writes the recording as .mp4, .webm, .gif or .webp: see
        `corvane.export.export`. Returns the number of frames written."""
        from .export import export

        return export(self, output, start=start, end=end, fps=fps, scale=scale, progress=progress)

    def close(self) -> None:
        """Unmaps the file. Reading after it raises ValueError."""
        self._buf.release()
        if self._mmap is not None:
            try:
                self._mmap.close()
            except BufferError:
                # A view of a record is still alive (a suspended iterator, an
                # exception's traceback): the mapping goes with the last of them.
                pass
            self._mmap = None

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<corvane.Recording {str(self.path)!r} {self.frame_count} frames, {self.duration:.3f} s>"

    # -- inside ------------------------------------------------------------------

    def _time(self, t: float) -> float:
        if isinstance(t, bool) or not isinstance(t, numbers.Real):
            raise TypeError(f"t must be a number of seconds, not {type(t).__name__}")
        if not math.isfinite(t) or t < 0:
            raise ValueError(f"t must be a finite number of seconds from 0 up, not {t!r}")
        return float(t)

    def _read_header(self) -> bool:
        """Checks the file header; False when the file is only part of one."""
        head = bytes(self._buf[:HEADER_SIZE])
        if len(head) < HEADER_SIZE:
            if MAGIC[: len(head)] != head[: len(MAGIC)]:
                raise RecordingError(f"not a recording: it does not start with {MAGIC!r}", 0)
            self._end_early(0, f"{len(head)} bytes of the {HEADER_SIZE}-byte file header")
            return False
        magic, version, _, crc = _FILE_HEADER.unpack(head)
        if magic != MAGIC:
            raise RecordingError(f"not a recording: it does not start with {MAGIC!r}", 0)
        if self._crc32c(head[:12]) != crc:
            raise CorruptRecordError(0, "file header checksum mismatch")
        if version != VERSION:
            raise RecordingError(
                f"a recording of format version {version}; this reader knows version {VERSION}",
                0,
            )
        return True

    def _end_early(self, offset: int, reason: str) -> None:
        self.ends_early = True
        self.end_reason = f"{reason}, at offset {offset}"

    def _parse(self, offset: int) -> tuple[int, float, memoryview, int] | None:
        """The record at `offset` as (kind, t, payload, offset after it); None at
        the end of the data. Raises _Truncated where the data stops inside the
        record, CorruptRecordError where a checksum or a fixed field is wrong."""
        buf = self._buf
        left = len(buf) - offset
        if left == 0:
            return None
        if left < 20:
            raise _Truncated(offset, f"{left} bytes of a 20-byte record header")
        n, kind, zero, t = _RECORD_HEAD.unpack_from(buf, offset)
        if self._crc32c(buf[offset : offset + 16]) != _U32.unpack_from(buf, offset + 16)[0]:
            if not any(buf[offset:].tobytes()):
                # A file system may leave zeros where a crash cut off the writes.
                raise _Truncated(offset, f"{left} zero bytes")
            raise CorruptRecordError(offset, "record header checksum mismatch")
        if left < RECORD_OVERHEAD + n:
            raise _Truncated(offset, f"{left} bytes of a {RECORD_OVERHEAD + n}-byte record")
        end = offset + 20 + n
        crc = self._crc32c(buf[offset + 20 : end], self._crc32c(buf[offset : offset + 20]))
        if crc != _U32.unpack_from(buf, end)[0]:
            raise CorruptRecordError(
                offset, f"{KIND_NAMES.get(kind, 'record')} checksum mismatch", kind, end + 4
            )
        if zero != _ZERO3 or not math.isfinite(t) or t < 0:
            raise CorruptRecordError(offset, "a record header field out of range")
        return kind, t, buf[offset + 20 : end], end + 4

    def _next(self, offset: int) -> tuple[int, float, memoryview, int] | None:
        """`_parse`, with the end of a file that ends early as None."""
        try:
            return self._parse(offset)
        except _Truncated:
            return None

    def _size_payload(self, offset: int, payload: memoryview) -> tuple[int, int]:
        if len(payload) != _SIZE_PAYLOAD.size:
            raise CorruptRecordError(offset, f"a size record of {len(payload)} bytes, not 8")
        w, h = _SIZE_PAYLOAD.unpack(payload)
        if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
            raise CorruptRecordError(offset, f"a size of {w}x{h}, beyond 1 to {MAX_SIDE}")
        return w, h

    def _keyframe_head(self, offset: int, payload: memoryview) -> tuple[int, int, int]:
        if len(payload) < _KEYFRAME_HEAD.size:
            raise CorruptRecordError(offset, "a keyframe shorter than its header")
        w, h, rows, method = _KEYFRAME_HEAD.unpack_from(payload)
        if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE) or rows == 0 or method != ZSTD:
            raise CorruptRecordError(offset, f"a keyframe of {w}x{h}, bands of {rows} rows, method {method}")
        return w, h, rows

    def _keyframe_screen(self, offset: int, payload: memoryview) -> Screen:
        w, h, rows = self._keyframe_head(offset, payload)
        screen = Screen(w, h)
        pos = _KEYFRAME_HEAD.size
        row = 3 * w
        with memoryview(screen) as view, view.cast("B") as flat:
            for y in _bands(h, rows):
                want = (min(y + rows, h) - y) * row
                if pos + 4 > len(payload):
                    raise CorruptRecordError(offset, f"a keyframe that ends before the band of row {y}")
                (n,) = _U32.unpack_from(payload, pos)
                band = payload[pos + 4 : pos + 4 + n]
                pos += 4 + n
                try:
                    # The declared size is checked before anything is allocated for it.
                    if len(band) != n or self._zstd.frame_content_size(band) != want:
                        raise ValueError("its size is not that of the band")
                    flat[y * row : y * row + want] = self._decompressor.decompress(band, max_output_size=want)
                except (self._zstd.ZstdError, ValueError) as e:
                    raise CorruptRecordError(
                        offset, f"the keyframe's band of row {y} does not decompress: {e}"
                    ) from None
        if pos != len(payload):
            raise CorruptRecordError(offset, f"{len(payload) - pos} bytes after the keyframe's last band")
        return screen

    def _read_index(self) -> bool:
        """Takes the counts, sizes and keyframes from the index; False when
        there is no whole index at the end of the file."""
        end_at = self.file_size - END_RECORD_SIZE
        if end_at < HEADER_SIZE:
            return False
        try:
            rec = self._parse(end_at)
            if rec is None or rec[0] != END or len(rec[2]) != 8:
                return False
            end_t = rec[1]
            (index_at,) = _U64.unpack(rec[2])
            if not HEADER_SIZE <= index_at < end_at:
                return False
            rec = self._parse(index_at)
            if rec is None or rec[0] != INDEX or rec[3] != end_at:
                return False
            p = rec[2]
            (frames,) = _U64.unpack_from(p, 0)
            (n,) = _U32.unpack_from(p, 8)
            pos = 12
            sizes = [_INDEX_SIZE.unpack_from(p, pos + i * _INDEX_SIZE.size) for i in range(n)]
            pos += n * _INDEX_SIZE.size
            (k,) = _U32.unpack_from(p, pos)
            pos += 4
            keyframes = [_INDEX_KEYFRAME.unpack_from(p, pos + i * _INDEX_KEYFRAME.size) for i in range(k)]
            if pos + k * _INDEX_KEYFRAME.size != len(p):
                return False
        except (_Truncated, CorruptRecordError, struct.error):
            return False  # read by scanning, which says what is wrong where
        self.frame_count, self.duration = frames, end_t
        self.sizes = [(float(t), w, h) for t, w, h in sizes]
        self.keyframes = [(float(t), off) for t, off in keyframes]
        return True

    def _scan(self) -> None:
        offset = HEADER_SIZE
        size: tuple[int, int] | None = None
        last_t = 0.0
        while True:
            try:
                rec = self._parse(offset)
                if rec is None:
                    self._end_early(offset, "no index: the recorder did not close the file")
                    break
                kind, t, payload, end = rec
                if t < last_t:
                    raise CorruptRecordError(
                        offset, f"time {t!r} s before the {last_t!r} s of the record before"
                    )
                if kind == FRAME:
                    if size is None:
                        raise CorruptRecordError(offset, "a frame before any size record")
                    self.frame_count += 1
                elif kind == SIZE:
                    size = self._size_payload(offset, payload)
                    self.sizes.append((t, *size))
                elif kind == KEYFRAME:
                    kf_size = self._keyframe_head(offset, payload)[:2]
                    if kf_size != size:
                        if not self.lost:
                            raise CorruptRecordError(offset, f"a keyframe of {kf_size}, the screen is {size}")
                        size = kf_size  # the size record was in a lost span
                        self.sizes.append((t, *size))
                    self.keyframes.append((t, offset))
                elif kind == END:
                    if end != len(self._buf):
                        raise CorruptRecordError(end, "data after the end record")
                    last_t = t
                    break
                elif kind != INDEX and kind < ANCILLARY:
                    raise CorruptRecordError(offset, f"unknown record kind {kind}")
                last_t = t
                offset = end
            except _Truncated as e:
                self._end_early(e.offset, e.reason)
                break
            except CorruptRecordError as e:
                if not self.salvage:
                    raise
                if (
                    e.end is not None
                    and e.kind is not None
                    and (e.kind in (INDEX, END) or e.kind >= ANCILLARY)
                ):
                    # Its header is whole: it is no part of the picture, and reading goes on after it.
                    span = LostSpan(last_t, last_t, e.offset, e.end, e.reason)
                    self.lost.append(span)
                    self._skips[e.offset] = span
                    offset = e.end
                    continue
                resume, t_resume = self._resync(e.offset)
                span = LostSpan(last_t, t_resume, e.offset, resume, e.reason)
                self.lost.append(span)
                self._skips[e.offset] = span
                if resume is None:
                    break
                offset = resume
                # The keyframe resumed at is read again by the loop.
        self.duration = last_t

    def _resync(self, bad: int) -> tuple[int | None, float | None]:
        """The offset and time of the first whole keyframe record after `bad`."""
        pattern = bytes([KEYFRAME, 0, 0, 0])  # the kind and the 3 zero bytes after it
        at = bad + 1
        while True:
            hit = self._mmap.find(pattern, at + 4) if self._mmap is not None else -1
            if hit < 0:
                return None, None
            candidate = hit - 4
            at = candidate + 1
            try:
                rec = self._parse(candidate)
            except (_Truncated, CorruptRecordError):
                continue
            if rec is not None and rec[0] == KEYFRAME:
                return candidate, rec[1]


#: The largest record that `read_stream` takes from a stream: a frame or keyframe of a
#: 16384 x 16384 screen stays below its 768 MiB of RGB, and a pipe that sends a
#: larger length is not sending a recording.
MAX_STREAM_RECORD = 3 * MAX_SIDE * MAX_SIDE


def _read_exactly(stream: BinaryIO, n: int) -> bytes | None:
    """n bytes of `stream`, or None where it ends before them."""
    chunks, left = [], n
    while left:
        chunk = stream.read(left)
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def read_stream(stream: BinaryIO) -> Iterator[FrameRecord]:
    """The frames of a recording as it arrives on a stream that cannot seek (a
    pipe from a recorder), in order, each with the size of the screen it applies
    to, as iterating a `Recording` gives them. Checks the file header and every
    checksum as `Recording` does: RecordingError for a stream that is not a
    recording, CorruptRecordError (with the offset) for a damaged record. Where
    the stream ends, complete records or not, the iteration ends; the END record
    of a closed recording ends it too."""
    crc32c, _ = _deps()
    head = _read_exactly(stream, HEADER_SIZE)
    if head is None:
        return
    magic, version, _, crc = _FILE_HEADER.unpack(head)
    if magic != MAGIC:
        raise RecordingError(f"not a recording: it does not start with {MAGIC!r}", 0)
    if crc32c(head[:12]) != crc:
        raise CorruptRecordError(0, "file header checksum mismatch")
    if version != VERSION:
        raise RecordingError(
            f"a recording of format version {version}; this reader knows version {VERSION}", 0
        )
    size: tuple[int, int] | None = None
    offset = HEADER_SIZE
    while True:
        rh = _read_exactly(stream, 20)
        if rh is None:
            return
        n, kind, zero, t = _RECORD_HEAD.unpack_from(rh)
        if crc32c(rh[:16]) != _U32.unpack_from(rh, 16)[0]:
            raise CorruptRecordError(offset, "record header checksum mismatch")
        if n > MAX_STREAM_RECORD:
            raise CorruptRecordError(offset, f"a record of {n:,} bytes, more than a screen holds")
        body = _read_exactly(stream, n + 4)
        if body is None:
            return
        end = offset + RECORD_OVERHEAD + n
        if crc32c(body[:n], crc32c(rh)) != _U32.unpack_from(body, n)[0]:
            raise CorruptRecordError(offset, f"{KIND_NAMES.get(kind, 'record')} checksum mismatch", kind, end)
        if zero != _ZERO3 or not math.isfinite(t) or t < 0:
            raise CorruptRecordError(offset, "a record header field out of range")
        if kind == FRAME:
            if size is None:
                raise CorruptRecordError(offset, "a frame before any size record")
            yield FrameRecord(t, size[0], size[1], body[:n], offset)
        elif kind in (SIZE, KEYFRAME):
            # A keyframe starts with the size of its picture too.
            head_size = _SIZE_PAYLOAD.size if kind == SIZE else _KEYFRAME_HEAD.size
            if (n != head_size) if kind == SIZE else (n < head_size):
                raise CorruptRecordError(offset, f"a {KIND_NAMES[kind]} record of {n} bytes")
            w, h = _SIZE_PAYLOAD.unpack_from(body)
            if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
                raise CorruptRecordError(offset, f"a size of {w}x{h}, beyond 1 to {MAX_SIDE}")
            size = (w, h)
        elif kind in (INDEX, END):
            return
        elif kind < ANCILLARY:
            raise CorruptRecordError(offset, f"unknown record kind {kind}")
        offset = end


class _Player:
    """Plays a recording forward from the keyframe at or before `t`: `screen`
    is the picture at the last time asked, and `advance` moves it on."""

    def __init__(self, recording: Recording, t: float) -> None:
        self.rec = recording
        for span in recording.lost:
            if span.covers(t):
                raise LostSpanError(f"no picture at {t!r} s: {span.describe()}", span.offset)
        i = bisect.bisect_right(recording._keyframe_times, t) - 1
        if i < 0:
            first = (
                f"its first keyframe is at {recording.keyframes[0][0]!r} s"
                if recording.keyframes
                else "it has none"
            )
            raise RecordingError(f"no picture at {t!r} s: {first}")
        offset = recording.keyframes[i][1]
        rec = recording._parse(offset)
        if rec is None or rec[0] != KEYFRAME:
            raise CorruptRecordError(offset, "the index names no keyframe here")
        self.screen = recording._keyframe_screen(offset, rec[2])
        self.offset = rec[3]
        self.done = False
        self.advance(t)

    def advance(self, t: float) -> bool:
        """Applies the records up to time `t`; returns whether the picture (or
        the Screen object, at a size change) changed."""
        rec = self.rec
        changed = False
        while not self.done:
            span = rec._skips.get(self.offset)
            if span is not None:
                # A span that ends has a keyframe to resume at (end and resume are None together).
                if span.end is None or span.resume is None or t < span.end:
                    raise LostSpanError(f"no picture at {t!r} s: {span.describe()}", span.offset)
                self.offset = span.resume
            r = rec._next(self.offset)
            if r is None:
                self.done = True
                break
            kind, rt, payload, end = r
            if rt > t:
                break
            if kind == FRAME:
                try:
                    changed |= bool(self.screen.apply(payload))
                except ValueError as e:
                    raise RecordingError(
                        f"the frame at offset {self.offset} does not decode: {e}", self.offset
                    ) from e
            elif kind == SIZE:
                self.screen = Screen(*rec._size_payload(self.offset, payload))
                changed = True
            elif kind == KEYFRAME:
                self.screen = rec._keyframe_screen(self.offset, payload)
                changed = True
            elif kind in (INDEX, END):
                self.done = True
                break
            elif kind < ANCILLARY:
                raise CorruptRecordError(self.offset, f"unknown record kind {kind}")
            self.offset = end
        return changed
