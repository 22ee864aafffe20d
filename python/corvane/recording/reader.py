"""Reading recordings: `Recording` over a file (mapped, so that seeking reads
only what it needs) and `read_stream` over a stream that cannot seek. Both
drive the parser of `format`."""

from __future__ import annotations

import logging
import math
import mmap
import numbers
import os
import struct
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from ..screen import Screen
from ._video import export_source
from .format import (
    ANCILLARY,
    END,
    END_RECORD_SIZE,
    FRAME,
    HEADER_SIZE,
    INDEX,
    INDEX_KEYFRAME,
    INDEX_SIZE,
    KEYFRAME,
    MAGIC,
    SIZE,
    U32,
    U64,
    VERSION,
    CorruptRecordError,
    FrameRecord,
    Index,
    LostSpan,
    Record,
    Sequence,
    StreamParser,
    Truncated,
    deps,
    parse_file_header,
    parse_record,
)
from .player import Player

__all__ = ["Recording", "is_recording", "read_stream"]

log = logging.getLogger("corvane.record")


def is_recording(path: str | os.PathLike[str]) -> bool:
    """Whether the file starts with a recording's magic."""
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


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

    `index` holds all of that for a `Player`, and `record_at` reads one record.
    One thread at a time; open the file once per thread to read in several.
    """

    def __init__(self, path: str | os.PathLike[str], *, salvage: bool = False) -> None:
        self._crc32c, _ = deps()
        self.path = Path(path)
        self.salvage = bool(salvage)
        self._mmap: mmap.mmap | None = None
        with open(self.path, "rb") as f:
            self.file_size = os.fstat(f.fileno()).st_size
            if self.file_size:
                self._mmap = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self._buf = memoryview(self._mmap) if self._mmap is not None else memoryview(b"")
        self.version = VERSION
        self.index = Index()
        self.ends_early = False
        self.end_reason: str | None = None
        self.indexed = False
        try:
            whole_header = parse_file_header(self._buf, self._crc32c)
            if not whole_header:
                self._end_early(0, f"{self.file_size} bytes of the {HEADER_SIZE}-byte file header")
            elif not self.salvage and self._read_index():
                self.indexed = True
            else:
                self._scan()
        except BaseException:
            self.close()
            raise
        if self.ends_early:
            log.warning("%s ends early: %s", self.path, self.end_reason)
        for span in self.lost:
            log.warning("%s: %s", self.path, span.describe())

    # -- what the caller sees --------------------------------------------------

    @property
    def frame_count(self) -> int:
        return self.index.frame_count

    @property
    def duration(self) -> float:
        return self.index.duration

    @property
    def sizes(self) -> list[tuple[float, int, int]]:
        return self.index.sizes

    @property
    def keyframes(self) -> list[tuple[float, int]]:
        return self.index.keyframes

    @property
    def lost(self) -> list[LostSpan]:
        return self.index.lost

    def __iter__(self) -> Iterator[FrameRecord]:
        """The frames in order, each with the size of the screen it applies to."""
        sequence = Sequence()
        skips = self.index.skips
        offset = HEADER_SIZE
        while True:
            span = skips.get(offset)
            if span is not None:
                if span.resume is None:
                    return
                offset = span.resume
            rec = self.record_at(offset)
            if rec is None or not sequence.step(rec):
                return
            offset = rec.end
            if rec.kind == FRAME:
                assert sequence.size is not None
                frame = FrameRecord(rec.t, *sequence.size, bytes(rec.payload), rec.offset)
                # No view of the mapping may stay alive while the caller holds
                # the generator, or close() could not unmap the file.
                rec.payload.release()
                rec = None
                yield frame
            else:
                rec.payload.release()

    def screen_at(self, t: float) -> Screen:
        """A new Screen with the picture at `t` seconds: the last keyframe at or
        before `t` and the frames after it up to `t` (so frames at exactly `t`
        count). Before the first frame the screen is black; after the last
        it shows the last picture. Raises LostSpanError for a time in a span
        that salvage lost, CorruptRecordError for a damaged record on the way,
        and RecordingError when the file holds no picture at all."""
        return Player(self, self._time(t)).screen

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
        `corvane.recording.export.export`. Returns the number of frames written."""
        return export_source(self, output, start=start, end=end, fps=fps, scale=scale, progress=progress)

    def record_at(self, offset: int) -> Record | None:
        """The record at `offset`, its payload a view of the file; None at the
        end of the file or where it stops inside the record. Raises
        CorruptRecordError for a damaged one."""
        try:
            return parse_record(self._buf, offset, self._crc32c, zeros_end=True)
        except Truncated:
            return None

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

    def _end_early(self, offset: int, reason: str) -> None:
        self.ends_early = True
        self.end_reason = f"{reason}, at offset {offset}"

    def _parse(self, offset: int) -> Record | None:
        return parse_record(self._buf, offset, self._crc32c, zeros_end=True)

    def _read_index(self) -> bool:
        """Takes the counts, sizes and keyframes from the index; False when
        there is no whole index at the end of the file."""
        end_at = self.file_size - END_RECORD_SIZE
        if end_at < HEADER_SIZE:
            return False
        try:
            rec = self._parse(end_at)
            if rec is None or rec.kind != END or len(rec.payload) != 8:
                return False
            end_t = rec.t
            (index_at,) = U64.unpack(rec.payload)
            if not HEADER_SIZE <= index_at < end_at:
                return False
            rec = self._parse(index_at)
            if rec is None or rec.kind != INDEX or rec.end != end_at:
                return False
            p = rec.payload
            (frames,) = U64.unpack_from(p, 0)
            (n,) = U32.unpack_from(p, 8)
            pos = 12
            sizes = [INDEX_SIZE.unpack_from(p, pos + i * INDEX_SIZE.size) for i in range(n)]
            pos += n * INDEX_SIZE.size
            (k,) = U32.unpack_from(p, pos)
            pos += 4
            keyframes = [INDEX_KEYFRAME.unpack_from(p, pos + i * INDEX_KEYFRAME.size) for i in range(k)]
            if pos + k * INDEX_KEYFRAME.size != len(p):
                return False
        except (Truncated, CorruptRecordError, struct.error):
            return False  # read by scanning, which says what is wrong where
        self.index = Index(
            frames, end_t, [(float(t), w, h) for t, w, h in sizes], [(float(t), off) for t, off in keyframes]
        )
        return True

    def _scan(self) -> None:
        index = self.index
        offset = HEADER_SIZE
        sequence = Sequence()
        while True:
            try:
                rec = self._parse(offset)
                if rec is None:
                    self._end_early(offset, "no index: the recorder did not close the file")
                    break
                before = sequence.size
                sequence.step(rec)
                if rec.kind == FRAME:
                    index.frame_count += 1
                elif rec.kind == SIZE:
                    index.sizes.append((rec.t, *sequence.size))  # type: ignore[misc]
                elif rec.kind == KEYFRAME:
                    if sequence.size != before:
                        if not index.lost:
                            raise CorruptRecordError(
                                offset, f"a keyframe of {sequence.size}, the screen is {before}"
                            )
                        index.sizes.append((rec.t, *sequence.size))  # the size record was in a lost span
                    index.keyframes.append((rec.t, offset))
                elif rec.kind == END:
                    if rec.end != len(self._buf):
                        raise CorruptRecordError(rec.end, "data after the end record")
                    break
                offset = rec.end
            except Truncated as e:
                self._end_early(e.offset, e.reason)
                break
            except CorruptRecordError as e:
                if not self.salvage:
                    raise
                last_t = sequence.t
                if (
                    e.end is not None
                    and e.kind is not None
                    and (e.kind in (INDEX, END) or e.kind >= ANCILLARY)
                ):
                    # Its header is whole: it is no part of the picture, and reading goes on after it.
                    span = LostSpan(last_t, last_t, e.offset, e.end, e.reason)
                    index.lost.append(span)
                    index.skips[e.offset] = span
                    offset = e.end
                    continue
                resume, t_resume = self._resync(e.offset)
                span = LostSpan(last_t, t_resume, e.offset, resume, e.reason)
                index.lost.append(span)
                index.skips[e.offset] = span
                if resume is None:
                    break
                offset = resume
                # The keyframe resumed at is read again by the loop.
        index.duration = sequence.t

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
            except (Truncated, CorruptRecordError):
                continue
            if rec is not None and rec.kind == KEYFRAME:
                return candidate, rec.t


def read_stream(stream: BinaryIO) -> Iterator[FrameRecord]:
    """The frames of a recording as it arrives on a stream that cannot seek (a
    pipe from a recorder), in order, each with the size of the screen it applies
    to, as iterating a `Recording` gives them. Checks the file header and every
    checksum as `Recording` does: RecordingError for a stream that is not a
    recording, CorruptRecordError (with the offset) for a damaged record. Where
    the stream ends, complete records or not, the iteration ends; the END record
    of a closed recording ends it too."""
    crc32c, _ = deps()
    parser = StreamParser(crc32c)
    sequence = Sequence()
    while True:
        rec = parser.next_record()
        if rec is None:
            want = parser.needed
            chunk = stream.read(want) if want else b""
            if not chunk:
                return
            parser.feed(chunk)
            continue
        if not sequence.step(rec):
            return
        if rec.kind == FRAME:
            assert sequence.size is not None
            yield FrameRecord(rec.t, *sequence.size, bytes(rec.payload), rec.offset)
