"""The writer of recordings: frames decoded onto a Screen of its own, then
appended as records that reach the operating system before each call returns.
"""

from __future__ import annotations

import hashlib
import logging
import math
import numbers
import operator
import os
import threading
import time
from collections.abc import Buffer
from pathlib import Path
from typing import Any

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

from ..screen import Screen
from .format import (
    BAND_REF,
    BAND_ROWS,
    COMPOSED,
    END,
    FILE_HEADER,
    FRAME,
    INDEX,
    INDEX_KEYFRAME,
    INDEX_MARKER,
    INDEX_SIZE,
    KEYFRAME,
    KEYFRAME_HEAD,
    KEYFRAME_REF,
    KEYFRAME_REF_PAYLOAD,
    MAGIC,
    MARKER,
    MAX_PAYLOAD,
    MAX_SIDE,
    RECORD_HEAD,
    SIZE,
    SIZE_PAYLOAD,
    STILL,
    U32,
    U64,
    VERSION,
    VERSIONS,
    ZERO3,
    ZSTD,
    bands,
    check_label,
    deps,
)

__all__ = ["RecordingWriter"]

_writev = getattr(os, "writev", None)  # not on Windows
_IOV_MAX = 1024  # the least POSIX systems allow; a keyframe has at most 3 + 2 * 256 chunks
# Level 1 is the fastest, and on desktop screens barely larger than level 3
# (docs/performance.md has the figures).
_ZSTD_LEVEL = 1

log = logging.getLogger("corvane.record")
# What goes wrong is also in the exceptions and attributes; the log is for an
# application that configures logging, and stays quiet otherwise.
log.addHandler(logging.NullHandler())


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


#: Composed keyframes in a row at most before a whole one (a minute at the default interval).
COMPOSED_RUN = 30
#: Pictures and bands remembered for references, each (a few MB at most).
REMEMBERED = 16384


def _digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=16).digest()


def _open_locked(path: Path) -> Any:
    """The file at `path`, created or emptied, under an exclusive advisory lock
    that tells readers it is being written. The lock is taken before the file
    is emptied, so a file that another writer has open is refused untouched."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o666)
    try:
        if fcntl is not None:
            # A reader asking whether the file is written holds a shared lock for an instant.
            for attempt in range(100):
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if attempt == 99:
                        raise OSError(f"{path}: another writer is recording into it") from None
                    time.sleep(0.01)
                except OSError:
                    break  # a file system without flock: readers cannot tell, and say it ends early
        if os.fstat(fd).st_size:
            os.ftruncate(fd, 0)
        return open(fd, "wb", buffering=0)  # noqa: SIM115 - closed by close()
    except BaseException:
        os.close(fd)
        raise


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

    Idle costs next to nothing (format version 2, the default): a frame that
    leaves the picture as it was is counted, not kept (a still record at
    `close` carries the count), a keyframe whose picture an earlier keyframe
    holds is written as a 40-byte reference to that one, and while nothing
    changes such a reference comes every `keyframe_interval` seconds, so that
    a reader sees the time go on and a seek walks at most an interval. A
    keyframe after a small change holds only the bands that changed and takes
    the others from earlier keyframes (a whole one at least every 30). ``version=1`` writes the format of version 1, for
    readers that know only that: every frame, a keyframe every interval.

    `mark(label)` records a marker. The writer holds an exclusive advisory
    lock (flock) on the file until `close`, which tells a reader that the file
    is still being written; a second writer of the same file is refused.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        width: int,
        height: int,
        *,
        keyframe_interval: float = 2.0,
        fsync: bool = False,
        version: int = VERSION,
    ) -> None:
        crc32c, zstandard = deps()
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
        if version not in VERSIONS:
            raise ValueError(f"version must be one of {', '.join(map(str, VERSIONS))}, not {version!r}")
        self._version: int = version
        self._start: float = time.monotonic()
        self._interval: float = interval
        self._fsync: bool = bool(fsync)
        self._compressor: Any = zstandard.ZstdCompressor(level=_ZSTD_LEVEL)
        self._lock: threading.Lock = threading.Lock()
        self.path: Path = Path(path)
        self._file: Any = _open_locked(self.path)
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
        # Version 2: per band, the offset of a keyframe record that holds these
        # bytes (None: none yet), and every band held so far by (size, index, digest).
        self._homes: list[int | None] = []
        self._band_digests: list[bytes] = []
        self._band_seen: dict[tuple[int, int, int, bytes], int] = {}
        self._composed: int = 0  # composed keyframes since the last whole one
        self._dirty: set[int] = set()
        self._keyframe_t: float = 0.0
        self._last_record_t: float = 0.0
        self._still: int = 0  # frames that changed nothing since the last still record
        self._seen: dict[bytes, int] = {}  # digest of a keyframe's picture -> offset of its record
        self._shadow: bytearray = bytearray()  # the picture after the last frame kept (version 2)
        self._markers: list[tuple[float, str]] = []
        try:
            head = FILE_HEADER.pack(MAGIC, version, 0, 0)[:12]
            self._append([head, U32.pack(self._crc32c(head))])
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
                changed = True
            else:
                damage = self._screen.apply(data)
                changed = self._version == 1 or self._changes(damage)
            if changed:
                self._record(FRAME, t, data)
                self._frames += 1
                for _, y, _, h in damage:
                    self._dirty.update(range(y // BAND_ROWS, (y + h - 1) // BAND_ROWS + 1))
            else:
                self._still += 1
            self._last_t = t
            self._clock = from_clock
            # Version 2: a keyframe once frames changed the picture, and while
            # nothing changes, a reference to the keyframe of the picture every
            # interval, so that a seek never walks more than an interval of records.
            if t - self._keyframe_t >= self._interval and (
                self._version == 1 or self._dirty or t - self._last_record_t >= self._interval
            ):
                self._keyframe(t)
            return damage

    def mark(self, label: str, t: float | None = None) -> None:
        """Record a marker with `label` (text of 1 to 200 characters) at time
        `t` (as for `write`). Raises ValueError for a label that is not such
        text and for a time before the last record, below 0 or not finite;
        then nothing is recorded. Once it returns, the marker is in the file as
        a frame would be (and synced with ``fsync=True``)."""
        data = check_label(label)
        with self._lock:
            self._check_open()
            if self._version == 1:
                raise ValueError("a recording of format version 1 holds no markers")
            from_clock = t is None
            t = self._time(t)
            self._record(MARKER, t, data)
            self._markers.append((t, label))
            self._last_t = t
            self._clock = from_clock
            if self._fsync:
                os.fsync(self._file.fileno())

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
        self._last_record_t = t
        head = RECORD_HEAD.pack(sum(map(len, parts)), kind, ZERO3, t)
        head += U32.pack(self._crc32c(head))
        crc = self._crc32c(head)
        for part in parts:
            crc = self._crc32c(part, crc)
        self._append([head, *parts, U32.pack(crc)])
        return offset

    def _changes(self, damage: list[tuple[int, int, int, int]]) -> bool:
        """Whether the blocks a frame wrote changed the picture: they are
        compared with the picture after the last frame kept, which takes them in."""
        if not damage:
            return False
        changed = False
        shadow = self._shadow
        row = 3 * self._screen.width
        with memoryview(self._screen) as view, view.cast("B") as flat:
            for x, y, w, h in damage:
                if 3 * w == row:
                    spans = [(y * row, (y + h) * row)]
                else:
                    spans = [(r * row + 3 * x, r * row + 3 * (x + w)) for r in range(y, y + h)]
                for a, b in spans:
                    # bytes against a bytearray compare with memcmp; two
                    # memoryviews compare item by item, ten times slower.
                    piece = flat[a:b].tobytes()
                    if shadow[a:b] != piece:
                        shadow[a:b] = piece
                        changed = True
        return changed

    def _write_still(self, t: float) -> None:
        self._record(STILL, t, U64.pack(self._still))
        self._still = 0

    def _start_size(self, t: float, width: int, height: int, screen: Screen | None = None) -> None:
        """Records a size change at `t` and its keyframe, the black picture, and
        makes `screen` (default: a black one) the writer's picture."""
        self._record(SIZE, t, SIZE_PAYLOAD.pack(width, height))
        self._sizes.append((t, width, height))
        black = self._compressor.compress(bytes(BAND_ROWS * width * 3))
        rows = [min(BAND_ROWS, height - y) for y in bands(height, BAND_ROWS)]
        last = black if rows[-1] == BAND_ROWS else self._compressor.compress(bytes(rows[-1] * width * 3))
        self._bands = [black] * (len(rows) - 1) + [last]
        self._band_digests = [_digest(b) for b in self._bands]
        self._homes = [self._band_seen.get((width, height, i, d)) for i, d in enumerate(self._band_digests)]
        self._dirty = set()
        self._write_keyframe(t, width, height)
        if screen is None:
            self._screen = Screen(width, height)
            if self._version > 1:
                self._shadow = bytearray(width * height * 3)
        else:
            # The frame already applied onto it counts as written after the keyframe.
            self._screen = screen
            self._dirty = set(range(len(rows)))
            if self._version > 1:
                self._shadow = bytearray(screen.tobytes())

    def _keyframe(self, t: float) -> None:
        w, h = self._screen.width, self._screen.height
        row = w * 3
        with memoryview(self._screen) as view, view.cast("B") as flat:
            for band in sorted(self._dirty):
                y = band * BAND_ROWS
                data = self._compressor.compress(flat[y * row : min(y + BAND_ROWS, h) * row])
                if data != self._bands[band]:
                    self._bands[band] = data
                    if self._version > 1:
                        self._band_digests[band] = d = _digest(data)
                        self._homes[band] = self._band_seen.get((w, h, band, d))
        self._dirty = set()
        self._write_keyframe(t, w, h)

    def _write_keyframe(self, t: float, width: int, height: int) -> None:
        """Writes the keyframe of the bands. Version 2: a reference where an
        earlier keyframe holds the same picture (the compressor is
        deterministic, so equal pictures have equal bands), else a composed
        keyframe that refers to the bands earlier keyframes hold, and a whole
        one where none does or after COMPOSED_RUN composed ones in a row (so
        that salvage, which resumes only at a whole one, loses at most that)."""
        head = KEYFRAME_HEAD.pack(width, height, BAND_ROWS, ZSTD)
        if self._version == 1:
            offset = self._record(KEYFRAME, t, *self._whole_parts(head))
        else:
            key = _digest(SIZE_PAYLOAD.pack(width, height) + b"".join(self._band_digests))
            earlier = self._seen.get(key)
            if earlier is not None:
                offset = self._record(KEYFRAME_REF, t, KEYFRAME_REF_PAYLOAD.pack(earlier, width, height))
                self._keyframes.append((t, offset))
                self._after_keyframe(t)
                return
            if any(home is not None for home in self._homes) and self._composed < COMPOSED_RUN:
                parts = [head]
                for band, home in zip(self._bands, self._homes, strict=True):
                    parts += (
                        (U32.pack(BAND_REF), U64.pack(home))
                        if home is not None
                        else (U32.pack(len(band)), band)
                    )
                offset = self._record(COMPOSED, t, *parts)
                self._composed += 1
            else:
                offset = self._record(KEYFRAME, t, *self._whole_parts(head))
                self._homes = [None] * len(self._bands)  # all held here now
                self._composed = 0
            for i, (d, home) in enumerate(zip(self._band_digests, self._homes, strict=True)):
                if home is None:
                    self._homes[i] = self._band_seen[(width, height, i, d)] = offset
            self._seen[key] = offset
            # What is remembered stays bounded (a video makes new pictures for ever):
            # the oldest go first.
            for seen in (self._seen, self._band_seen):
                while len(seen) > REMEMBERED:
                    del seen[next(iter(seen))]  # type: ignore[arg-type]
        self._keyframes.append((t, offset))
        self._after_keyframe(t)

    def _after_keyframe(self, t: float) -> None:
        self._keyframe_t = t
        if self._fsync:
            os.fsync(self._file.fileno())

    def _whole_parts(self, head: bytes) -> list[bytes]:
        parts = [head]
        for band in self._bands:
            parts += (U32.pack(len(band)), band)
        return parts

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
        if self._still:
            self._write_still(end)
        parts = [U64.pack(self._frames), U32.pack(len(self._sizes))]
        parts += [INDEX_SIZE.pack(*s) for s in self._sizes]
        parts.append(U32.pack(len(self._keyframes)))
        parts += [INDEX_KEYFRAME.pack(*k) for k in self._keyframes]
        if self._version > 1:
            parts.append(U32.pack(len(self._markers)))
            for t, label in self._markers:
                data = label.encode("utf-8")
                parts += (INDEX_MARKER.pack(t, len(data)), data)
        index = self._record(INDEX, end, b"".join(parts))
        self._record(END, end, U64.pack(index))
        if self._fsync:
            os.fsync(self._file.fileno())
        self._last_t = end
