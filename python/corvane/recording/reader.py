"""Reading recordings: `Recording` over a file (mapped, so that seeking reads
only what it needs) and `read_stream` over a stream that cannot seek. Both
drive the parser of `format`."""

from __future__ import annotations

import logging
import math
import mmap
import numbers
import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, BinaryIO

from ..screen import Screen
from ._folder import write_folder
from ._video import export_source
from .format import (
    ANCILLARY,
    COMPOSED,
    END,
    END_RECORD_SIZE,
    FRAME,
    HEADER_SIZE,
    INDEX,
    INDEX_KEYFRAME,
    INDEX_MARKER,
    INDEX_SIZE,
    KEYFRAME,
    KEYFRAME_REF,
    KEYFRAMES,
    KIND_NAMES,
    MAGIC,
    MARKER,
    MAX_LABEL,
    MAX_SIDE,
    RECORD_OVERHEAD,
    SIZE,
    U32,
    U64,
    VERSION,
    CorruptRecordError,
    FrameRecord,
    Index,
    LostSpan,
    Marker,
    Record,
    Sequence,
    StreamParser,
    Truncated,
    deps,
    keyframe_bands,
    keyframe_ref,
    marker_label,
    parse_file_header,
    parse_head,
    parse_record,
)
from .player import Player, band_fetcher, referenced_keyframe

__all__ = ["Recording", "is_recording", "read_stream"]

try:
    import fcntl
except ImportError:  # Windows: no advisory locks, so a file without its end ends early
    fcntl = None  # type: ignore[assignment]

log = logging.getLogger("corvane.record")
_ZERO_PIECE = 1 << 20
_DONTNEED = getattr(mmap, "MADV_DONTNEED", None)  # not on Windows


def writer_holds(path: str | os.PathLike[str]) -> bool:
    """Whether a writer holds the file at `path` open: a `RecordingWriter` has
    an exclusive advisory lock (flock) on it from its start to its close, and
    the system drops the lock of a process that ends, however it ends. False
    where the file is gone or the system has no flock."""
    if fcntl is None:
        return False
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False  # a file system without flock
    else:
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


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
        self._buf = memoryview(b"")
        self.file_size = 0
        self.version = VERSION
        self.index = Index()
        self._stopped_at: int | None = None  # where the data stopped without an end record
        self.indexed = False
        self._complete = False  # the end record has been read
        self._scan_at = HEADER_SIZE  # where a scan goes on from
        self._sequence: Sequence | None = None
        self._stop_reason = ""
        # The (record, band) pairs that composed keyframes take and a scan found whole.
        self._checked: set[Any] = set()
        try:
            self._map()
            self._open()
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

    @property
    def markers(self) -> list[Marker]:
        """The markers, (t, label) in time order (as they were recorded)."""
        return self.index.markers

    @property
    def ends_early(self) -> bool:
        """Whether the file ends without its end record and no writer holds it
        any more (a recorder that was killed). False while a writer still
        holds it: the data stopping there is no fault, and more will come.
        Asked anew each time, so it becomes True once such a writer is gone."""
        return self._stopped_at is not None and not self._complete and not writer_holds(self.path)

    @property
    def end_reason(self) -> str | None:
        """Where and why the file ends early, or None."""
        return self._stop_reason if self.ends_early else None

    @property
    def writing(self) -> bool:
        """Whether a writer has the file open now (it holds an advisory lock on
        it while it writes). Always False once the end record is read, and
        where the system has no such locks."""
        return not self._complete and writer_holds(self.path)

    def refresh(self) -> int:
        """Takes in the records appended since the file was opened or last
        refreshed, and returns how many frames and markers that was (0 when
        nothing is new)."""
        if self._complete or self.indexed:
            return 0
        before = self.index.frame_count + len(self.index.markers)
        if self._map():
            if not self.version:
                self._open()
            else:
                self._scan()
        return self.index.frame_count + len(self.index.markers) - before

    @classmethod
    def follow(
        cls, path: str | os.PathLike[str], *, timeout: float | None = None, poll: float = 0.01
    ) -> Iterator[FrameRecord | Marker]:
        """Yields each frame (`FrameRecord`) and marker (`Marker`) of the
        recording at `path` as it is appended, from the start. Ends at the end
        record of a writer that closed the file, after `timeout` seconds in
        which the file did not grow, or once the file stops growing and no
        writer holds it (its writer was killed). Checks for new records every
        `poll` seconds. The file must exist (FileNotFoundError otherwise): a
        writer creates it before it returns."""
        rec = cls(path)
        try:
            offset = HEADER_SIZE
            sequence: Sequence | None = None
            quiet_since = time.monotonic()
            while True:
                if not rec.version:
                    rec.version = parse_file_header(rec._buf, rec._crc32c)
                if sequence is None and rec.version:
                    sequence = Sequence(version=rec.version)
                while sequence is not None:
                    got = rec.record_at(offset)
                    if got is None:
                        break
                    if not sequence.step(got):
                        return
                    offset = got.end
                    if got.kind == FRAME:
                        assert sequence.size is not None
                        item: FrameRecord | Marker = FrameRecord(
                            got.t, *sequence.size, bytes(got.payload), got.offset
                        )
                    elif got.kind == MARKER:
                        item = Marker(got.t, marker_label(got))
                    else:
                        got.payload.release()
                        continue
                    got.payload.release()
                    got = None
                    yield item
                now = time.monotonic()
                if rec._map():
                    quiet_since = now
                    continue
                if timeout is not None and now - quiet_since >= timeout:
                    return
                if not writer_holds(rec.path):
                    if rec._map():
                        continue  # what it wrote just before it went
                    return
                time.sleep(poll)
        finally:
            rec.close()

    def __iter__(self) -> Iterator[FrameRecord]:
        """The frames in order, each with the size of the screen it applies to."""
        sequence = Sequence(version=self.version or VERSION)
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

    def find(self, needle: Any, *, start: float = 0.0, end: float | None = None) -> list[tuple[float, Any]]:
        """Every time the needle (`corvane.Needle` or `corvane.Text`) starts to match,
        as (t, Match): see `corvane.console.search.find`."""
        from ..console.search import find

        return find(self, needle, start=start, end=end)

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

    def publish(self, directory: str | os.PathLike[str], *, progress: bool | None = None) -> Path:
        """Writes the recording as a folder that plays in a browser: see
        `corvane.recording.publish.publish`. Returns the folder's index.html."""
        return write_folder(self, directory, progress=progress)

    def record_at(self, offset: int) -> Record | None:
        """The record at `offset`, its payload a view of the file; None at the
        end of the file or where it stops inside the record. Raises
        CorruptRecordError for a damaged one."""
        try:
            return self._parse(offset)
        except Truncated:
            return None

    def close(self) -> None:
        """Unmaps the file. Reading after it raises ValueError."""
        self._buf.release()
        self._unmap()

    def _unmap(self) -> None:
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

    def _map(self) -> bool:
        """Maps the file anew where it has grown; whether it had."""
        with open(self.path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size <= self.file_size:
                return False
            new = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self._buf.release()
        self._unmap()
        self._mmap = new
        self._buf = memoryview(new)
        self.file_size = len(new)
        return True

    def _open(self) -> None:
        self.version = parse_file_header(self._buf, self._crc32c)
        if not self.version:
            self._stopped(0, f"{self.file_size} bytes of the {HEADER_SIZE}-byte file header")
        elif not self.salvage and self._read_index():
            self.indexed = self._complete = True
        else:
            self._scan()

    def _stopped(self, offset: int, reason: str) -> None:
        """The data stops at `offset`: the file ends early, unless a writer
        still has it open and more is to come."""
        self._scan_at = self._stopped_at = offset
        self._stop_reason = f"{reason}, at offset {offset}"

    def _parse(self, offset: int) -> Record | None:
        return parse_record(self._buf, offset, self._crc32c, zeros_from=self._zeros_from)

    def _zeros_from(self, offset: int) -> bool:
        """Whether the file holds only zero bytes from `offset` on. It looks at
        pieces that double from 64 bytes to 1 MiB, so the work is bounded by
        where the first other byte is; the pages looked at are given back to
        the system as it goes, so a damaged header near the start of a large
        file costs neither a copy of the rest nor its pages held at once."""
        if self._mmap is None:
            return True
        step, at = 64, offset
        while at < self.file_size:
            piece = self._mmap[at : at + step]  # a copy of at most 1 MiB
            if piece.count(0) != len(piece):
                return False
            at += len(piece)
            if step == _ZERO_PIECE and _DONTNEED is not None:
                start = (at - len(piece)) // mmap.PAGESIZE * mmap.PAGESIZE
                self._mmap.madvise(_DONTNEED, start, at - start)
            step = min(step * 2, _ZERO_PIECE)
        return True

    def _read_index(self) -> bool:
        """Takes the counts, sizes and keyframes from the index; False when
        there is no whole index at the end of the file (the file is then
        scanned). An index whose checksums hold but which does not agree with
        the records it names raises CorruptRecordError: see `_check_index`."""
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
        except (Truncated, CorruptRecordError):
            return False  # read by scanning, which says what is wrong where
        index_t, p = rec.t, rec.payload

        def wrong(reason: str) -> CorruptRecordError:
            return CorruptRecordError(
                index_at, f"the index does not agree with the records: {reason}", INDEX, end_at
            )

        # Every count is checked against the bytes that hold what it counts
        # before anything is built from it.
        if len(p) < 16:
            raise wrong(f"an index of {len(p)} bytes")
        (frames,) = U64.unpack_from(p, 0)
        (n,) = U32.unpack_from(p, 8)
        pos = 12 + n * INDEX_SIZE.size
        if pos + 4 > len(p):
            raise wrong(f"{n:,} size changes in an index of {len(p)} bytes")
        (k,) = U32.unpack_from(p, pos)
        kend = pos + 4 + k * INDEX_KEYFRAME.size
        markers: list[Marker] = []
        if self.version >= 2:
            if kend + 4 > len(p):
                raise wrong(f"{n:,} size changes and {k:,} keyframes in an index of {len(p)} bytes")
            (m,) = U32.unpack_from(p, kend)
            at, last = kend + 4, 0.0
            for _ in range(m):  # each takes 10 bytes at least: bounded by the index
                if at + INDEX_MARKER.size > len(p):
                    raise wrong(f"{m:,} markers in an index of {len(p)} bytes")
                mt, nb = INDEX_MARKER.unpack_from(p, at)
                at += INDEX_MARKER.size
                try:
                    label = bytes(p[at : at + nb]).decode("utf-8") if at + nb <= len(p) else ""
                except UnicodeDecodeError:
                    label = ""
                if not (0 < len(label) <= MAX_LABEL and last <= mt <= end_t):
                    raise wrong(f"a marker at {mt!r} s of {nb} bytes")
                markers.append(Marker(float(mt), label))
                at, last = at + nb, mt
            if at != len(p):
                raise wrong(f"{len(p) - at} bytes after the markers")
        elif kend != len(p):
            raise wrong(f"{n:,} size changes and {k:,} keyframes in an index of {len(p)} bytes")
        sizes = [(float(t), w, h) for t, w, h in INDEX_SIZE.iter_unpack(p[12:pos])]
        keyframes = [(float(t), off) for t, off in INDEX_KEYFRAME.iter_unpack(p[pos + 4 : kend])]
        self._check_index(wrong, index_at, index_t, end_t, frames, sizes, keyframes)
        self.index = Index(frames, end_t, sizes, keyframes, markers)
        return True

    def _check_index(
        self,
        wrong: Callable[[str], CorruptRecordError],
        index_at: int,
        index_t: float,
        end_t: float,
        frames: int,
        sizes: list[tuple[float, int, int]],
        keyframes: list[tuple[float, int]],
    ) -> None:
        """Cross-checks an index against itself and the records it names.
        Every number is bounded by what the file can hold, every time is in
        order and within the duration, the first keyframe and the last are
        the records the index says (their kind and time), and the records
        from the last keyframe on lead to the index without a gap, in time
        order. A keyframe in between is checked when a Player starts at it."""
        if index_t != end_t:
            raise wrong(f"the index is at {index_t!r} s and the end record at {end_t!r} s")
        if frames > (index_at - HEADER_SIZE) // RECORD_OVERHEAD:
            raise wrong(f"{frames:,} frames in {index_at:,} bytes")
        if not sizes or sizes[0][0] != 0.0 or not keyframes or keyframes[0][0] != 0.0:
            raise wrong("no size and keyframe at 0 s")
        last = 0.0
        for t, w, h in sizes:
            if not (last <= t <= end_t and 1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
                raise wrong(f"a size of {w}x{h} at {t!r} s")
            last = t
        last, after = 0.0, HEADER_SIZE
        for t, off in keyframes:
            if not last <= t <= end_t:
                raise wrong(f"a keyframe at {t!r} s, out of order or past the end")
            if not after <= off <= index_at - RECORD_OVERHEAD:
                raise wrong(f"a keyframe at offset {off:,}, out of order or outside the records")
            last, after = t, off + RECORD_OVERHEAD
        for t, off in {keyframes[0], keyframes[-1]}:
            rec = self._record_head(wrong, off)
            if rec[0] not in KEYFRAMES or rec[1] != t:
                raise wrong(
                    f"it names a keyframe at {t!r} s at offset {off:,}, where a {KIND_NAMES.get(rec[0], 'record')} at {rec[1]!r} s is"
                )
        at, last = keyframes[-1][1], keyframes[-1][0]
        while at < index_at:
            kind, t, end = self._record_head(wrong, at)
            if t < last or end > index_at or kind in (INDEX, END):
                raise wrong(f"the record at offset {at:,} does not lead to it in time order")
            at, last = end, t
        if at != index_at:
            raise wrong("the records after the last keyframe do not end where it starts")

    def _record_head(self, wrong: Callable[[str], CorruptRecordError], offset: int) -> tuple[int, float, int]:
        """(kind, t, offset after) of the record at `offset`, by its header alone.
        A header that fails its checksum is a damaged record, and is reported as
        one; a record that would run past the end is not a record the index
        can name."""
        try:
            n, kind, t = parse_head(self._buf, offset, self._crc32c)
        except Truncated:
            raise wrong(f"it names a record at offset {offset:,}, where none starts") from None
        end = offset + RECORD_OVERHEAD + n
        if end > self.file_size:
            raise wrong(f"it names a record at offset {offset:,} that runs past the end")
        return kind, t, end

    def _scan(self) -> None:
        """Reads the records from where the last scan stopped (at first, the
        start) up to the end of the data."""
        index = self.index
        offset = self._scan_at
        if self._sequence is None:
            self._sequence = Sequence(version=self.version)
        sequence = self._sequence
        while True:
            try:
                rec = self._parse(offset)
                if rec is None:
                    self._stopped(offset, "no index: the recorder did not close the file")
                    break
                before = sequence.size
                sequence.step(rec)
                if rec.kind == FRAME:
                    index.frame_count += 1
                elif rec.kind == SIZE:
                    index.sizes.append((rec.t, *sequence.size))  # type: ignore[misc, arg-type]
                elif rec.kind == MARKER:
                    index.markers.append(Marker(rec.t, marker_label(rec)))
                elif rec.kind in KEYFRAMES:
                    self._check_references(rec)
                    if sequence.size != before:
                        if not index.lost:
                            raise CorruptRecordError(
                                offset, f"a keyframe of {sequence.size}, the screen is {before}"
                            )
                        index.sizes.append((rec.t, *sequence.size))  # type: ignore[misc, arg-type]  # the size record was in a lost span
                    index.keyframes.append((rec.t, offset))
                elif rec.kind == END:
                    if rec.end != len(self._buf):
                        raise CorruptRecordError(rec.end, "data after the end record")
                    self._complete = True
                    self._stopped_at = None
                    break
                offset = rec.end
            except Truncated as e:
                self._stopped(e.offset, e.reason)
                break
            except CorruptRecordError as e:
                if not self.salvage:
                    raise
                if e.offset != offset:
                    # The damage is in an earlier record that this one depends on (a
                    # keyframe it refers to): this one is lost with it, and salvage
                    # goes on from here, never back to the earlier one.
                    e = CorruptRecordError(offset, e.reason)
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

    def _check_references(self, rec: Record) -> None:
        """That the records a keyframe reference or composed keyframe depends
        on are whole and hold what it takes from them (CorruptRecordError at
        `rec` otherwise): then a scan that passed a keyframe can show it."""
        if rec.kind == KEYFRAME_REF:
            key = ("keyframe", *keyframe_ref(rec))
            if key in self._checked:
                return
            referenced_keyframe(self, rec)
            self._checked.add(key)
            return
        if rec.kind == COMPOSED:
            wanted = [
                (band, i)
                for i, band in enumerate(keyframe_bands(rec.offset, rec.payload, True))
                if isinstance(band, int) and (band, i) not in self._checked
            ]
            fetch = band_fetcher(self, rec)  # reads each record it takes bands from once
            for target, i in wanted:
                fetch(target, i)
                self._checked.add((target, i))

    def _resync(self, bad: int) -> tuple[int | None, float | None]:
        """The offset and time of the first whole keyframe record after `bad`.

        Linear in the bytes after `bad`: a candidate whose header holds but
        whose payload does not is a damaged record (or one made to look like a
        record), and the search goes on after its end, so no payload is hashed
        twice; and a header that fails its checksum here is only passed over,
        not taken for the zeros a crash leaves."""
        pattern = bytes([KEYFRAME, 0, 0, 0])  # the kind and the 3 zero bytes after it
        at = bad + 1
        while self._mmap is not None:
            hit = self._find(pattern, at + 4)
            if hit < 0:
                break
            candidate = hit - 4
            at = candidate + 1
            try:
                rec = parse_record(self._buf, candidate, self._crc32c)
            except Truncated:
                break  # a whole header whose record runs past the end: nothing whole follows
            except CorruptRecordError as e:
                if e.end is not None:
                    at = e.end
                continue
            if rec is not None and rec.kind == KEYFRAME:
                return candidate, rec.t
        return None, None

    def _find(self, pattern: bytes, start: int) -> int:
        """The offset of the first `pattern` from `start` on, or -1. It searches
        a window at a time and gives the pages it passed over back to the
        system, so that a search through a large file holds none of it."""
        assert self._mmap is not None
        window = 16 * _ZERO_PIECE
        while start < self.file_size:
            stop = min(start + window, self.file_size)
            hit = self._mmap.find(pattern, start, stop)
            if hit >= 0:
                return hit
            if _DONTNEED is not None:
                page = start // mmap.PAGESIZE * mmap.PAGESIZE
                self._mmap.madvise(_DONTNEED, page, stop - page)
            if stop == self.file_size:
                break
            start = stop - len(pattern) + 1  # a match may straddle the windows
        return -1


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
    sequence: Sequence | None = None
    while True:
        rec = parser.next_record()
        if sequence is None and parser.version:
            sequence = Sequence(version=parser.version)
        if rec is None or sequence is None:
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
