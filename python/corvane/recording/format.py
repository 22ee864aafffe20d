"""The recording format: its constants, its errors, and the one record parser.

The parser is sans-I/O, as a protocol's frame parser is: it is handed bytes
(the whole file mapped, or what a stream has sent so far) and returns typed
records or says how many bytes it needs, and raises the format's errors; it
never reads a file itself. `parse_record` reads one record at an offset of a
buffer, `StreamParser` is fed bytes as they arrive and hands out whole
records, and `Sequence` checks what the records mean in order (the size a
frame applies to, times that do not go back, kinds a reader must know). The
file reader, the stream reader and the player all drive these.

The layout is in docs/recording-format.md.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Buffer, Callable
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from .._extras import require
from ..screen import Screen

#: The first 8 bytes of every recording. Bytes 2-3 ("VR") are not a mode word of
#: the frame format, so no frame that decodes starts with them; the \r\n, \x1a
#: and \n catch a file mangled by a text-mode transfer, as in PNG.
MAGIC = b"\x89CVR\r\n\x1a\n"
#: The version writers write. Version 2 adds the still and keyframe-reference
#: records and the markers in the index; version 1 files read as they always did.
VERSION = 2
VERSIONS = (1, 2)

# Record kinds. Kinds below 128 change the picture and a reader must know them;
# kinds from 128 up carry nothing a picture depends on and may be skipped.
SIZE, FRAME, KEYFRAME, INDEX, END = 1, 2, 3, 4, 5
STILL, KEYFRAME_REF, COMPOSED = 6, 7, 8  # version 2
#: Every kind that gives the whole picture: a reader may start at any of them.
KEYFRAMES = (KEYFRAME, KEYFRAME_REF, COMPOSED)
MARKER = 128
KIND_NAMES = {
    SIZE: "size",
    FRAME: "frame",
    KEYFRAME: "keyframe",
    INDEX: "index",
    END: "end",
    STILL: "still",
    KEYFRAME_REF: "keyframe reference",
    COMPOSED: "composed keyframe",
    MARKER: "marker",
}
#: The kinds below 128 that each version has.
PICTURE_KINDS = {
    1: (SIZE, FRAME, KEYFRAME, INDEX, END),
    2: (SIZE, FRAME, KEYFRAME, INDEX, END, STILL, KEYFRAME_REF, COMPOSED),
}
ANCILLARY = 128
#: The longest marker label, in characters.
MAX_LABEL = 200

# File header: magic, u16 version, u16 flags (0), u32 CRC-32C of the 12 bytes before it.
FILE_HEADER = struct.Struct("<8sHHI")
HEADER_SIZE = FILE_HEADER.size  # 16
# Record header: u32 payload length, u8 kind, 3 zero bytes, f64 t (seconds), then
# u32 CRC-32C of those 16 bytes. The payload follows, then u32 CRC-32C of the
# header (all 20 bytes) and the payload.
RECORD_HEAD = struct.Struct("<IB3sd")
RECORD_HEAD_SIZE = 20
U32 = struct.Struct("<I")
U64 = struct.Struct("<Q")
SIZE_PAYLOAD = struct.Struct("<II")
KEYFRAME_HEAD = struct.Struct("<IIHBx")  # width, height, band rows, method
INDEX_SIZE = struct.Struct("<dII")  # t, width, height
INDEX_KEYFRAME = struct.Struct("<dQ")  # t, offset
INDEX_MARKER = struct.Struct("<dH")  # t, length of the label in bytes (the label follows)
KEYFRAME_REF_PAYLOAD = struct.Struct("<QII")  # offset of the keyframe record, width, height
RECORD_OVERHEAD = 24
MAX_PAYLOAD = 0xFFFF_FFFF  # the u32 length
END_RECORD_SIZE = RECORD_OVERHEAD + 8
ZERO3 = bytes(3)

#: Largest width and height a recording holds: 16384 x 16384 is 768 MiB of RGB.
MAX_SIDE = 16384
#: Rows per separately compressed band of a keyframe. A band is recompressed only
#: when a frame wrote into it since the last keyframe, so a clock that ticks costs
#: one band, not the whole picture; bands this high compress nearly as well as
#: the whole picture at once (docs/performance.md).
BAND_ROWS = 64
ZSTD = 1
#: The largest record that a stream reader takes: a frame or keyframe of a
#: 16384 x 16384 screen stays below its 768 MiB of RGB, and a pipe that sends a
#: larger length is not sending a recording.
MAX_STREAM_RECORD = 3 * MAX_SIDE * MAX_SIDE


def deps() -> tuple[Any, Any]:
    """(crc32c function, zstandard module), or ModuleNotFoundError that names the extra."""
    require("zstandard", "a recording")
    require("crc32c", "a recording")
    import zstandard  # type: ignore[import-not-found, unused-ignore]
    from crc32c import crc32c  # type: ignore[import-not-found, unused-ignore]

    return crc32c, zstandard


# -- errors and what readers hand out ------------------------------------------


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


class Truncated(Exception):
    """The data stops inside a record: where, and how. Not an error of the
    file: a recorder that was killed leaves one."""

    def __init__(self, offset: int, reason: str) -> None:
        super().__init__(reason)
        self.offset = offset
        self.reason = reason


@dataclass(frozen=True, slots=True)
class FrameRecord:
    """One recorded frame: its time in seconds, the size of the screen it
    applies to, its bytes exactly as written, and the offset of its record."""

    t: float
    width: int
    height: int
    frame: bytes
    offset: int


class Marker(NamedTuple):
    """A marker: its time in seconds and its label. It compares equal to the
    plain (t, label) tuple."""

    t: float
    label: str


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


@dataclass(slots=True)
class Record:
    """One record whose checksums hold: its kind, time, payload (a view of the
    buffer it was parsed from), its offset and the offset after it."""

    kind: int
    t: float
    payload: memoryview
    offset: int
    end: int


@dataclass(slots=True)
class Index:
    """What a reader knows of a recording without reading every record: the
    frame count and duration, the (t, width, height) of every size change, the
    (t, offset) of every keyframe, the spans salvage lost, and the offsets of the
    damaged records with the span each one cost."""

    frame_count: int = 0
    duration: float = 0.0
    sizes: list[tuple[float, int, int]] = field(default_factory=list)
    keyframes: list[tuple[float, int]] = field(default_factory=list)
    markers: list[Marker] = field(default_factory=list)
    lost: list[LostSpan] = field(default_factory=list)
    skips: dict[int, LostSpan] = field(default_factory=dict)


# -- the parser ----------------------------------------------------------------


def parse_file_header(head: Buffer, crc32c: Callable[..., int]) -> int:
    """Checks the file header at the start of `head` and returns the format
    version; 0 when `head` is only the start of one. Raises RecordingError for
    data that is not a recording (or of another version), CorruptRecordError
    for a header that is damaged."""
    head = bytes(memoryview(head)[:HEADER_SIZE])
    if len(head) < HEADER_SIZE:
        if MAGIC[: len(head)] != head[: len(MAGIC)]:
            raise RecordingError(f"not a recording: it does not start with {MAGIC!r}", 0)
        return 0
    magic, version, _, crc = FILE_HEADER.unpack(head)
    if magic != MAGIC:
        raise RecordingError(f"not a recording: it does not start with {MAGIC!r}", 0)
    if crc32c(head[:12]) != crc:
        raise CorruptRecordError(0, "file header checksum mismatch")
    if version not in VERSIONS:
        raise RecordingError(
            f"a recording of format version {version}; this reader knows versions "
            f"{', '.join(map(str, VERSIONS))}",
            0,
        )
    return int(version)


def parse_head(
    buf: memoryview,
    pos: int,
    crc32c: Callable[..., int],
    *,
    base: int = 0,
    limit: int = MAX_PAYLOAD,
    zeros_from: Callable[[int], bool] | None = None,
) -> tuple[int, int, float]:
    """The (payload length, kind, t) of the record header at `pos` of `buf`
    (see `parse_record`), checked as far as the header alone can be: its
    checksum, its fixed fields and its length against `limit` (not against
    the data that follows)."""
    offset = base + pos
    left = len(buf) - pos
    if left < RECORD_HEAD_SIZE:
        raise Truncated(offset, f"{max(left, 0)} bytes of a 20-byte record header")
    n, kind, zero, t = RECORD_HEAD.unpack_from(buf, pos)
    if crc32c(buf[pos : pos + 16]) != U32.unpack_from(buf, pos + 16)[0]:
        if zeros_from is not None and zeros_from(pos):
            raise Truncated(offset, f"{left} zero bytes")
        raise CorruptRecordError(offset, "record header checksum mismatch")
    # The fixed fields are checked before the payload's checksum, so that a
    # header made to pass its checksum costs no pass over the payload.
    if zero != ZERO3 or not math.isfinite(t) or t < 0:
        raise CorruptRecordError(offset, "a record header field out of range")
    if n > limit:
        raise CorruptRecordError(offset, f"a record of {n:,} bytes, more than a screen holds")
    return n, kind, t


def parse_record(
    buf: memoryview,
    pos: int,
    crc32c: Callable[..., int],
    *,
    base: int = 0,
    limit: int = MAX_PAYLOAD,
    zeros_from: Callable[[int], bool] | None = None,
) -> Record | None:
    """The record at `pos` of `buf`, whose byte 0 is at offset `base` of the
    file; None at the end of the data. Raises Truncated where the data stops
    inside the record (and, given `zeros_from`, which says whether the data
    from a position on is all zeros, where a header that fails its checksum is
    followed by nothing but zeros, as a file system may leave where a crash cut
    off the writes), CorruptRecordError where a checksum or a fixed field is
    wrong or the length is above `limit`."""
    if pos == len(buf):
        return None
    n, kind, t = parse_head(buf, pos, crc32c, base=base, limit=limit, zeros_from=zeros_from)
    offset = base + pos
    left = len(buf) - pos
    if left < RECORD_OVERHEAD + n:
        raise Truncated(offset, f"{left} bytes of a {RECORD_OVERHEAD + n}-byte record")
    stop = pos + RECORD_HEAD_SIZE + n
    end = base + stop + 4
    crc = crc32c(buf[pos + RECORD_HEAD_SIZE : stop], crc32c(buf[pos : pos + RECORD_HEAD_SIZE]))
    if crc != U32.unpack_from(buf, stop)[0]:
        raise CorruptRecordError(offset, f"{KIND_NAMES.get(kind, 'record')} checksum mismatch", kind, end)
    return Record(kind, t, buf[pos + RECORD_HEAD_SIZE : stop], offset, end)


class StreamParser:
    """Fed the bytes of a recording as they arrive (`feed`), hands out its
    records (`next_record`) once each is whole. `needed` is how many more bytes
    the next step wants, so that a reader can ask a stream for exactly those:
    a record's length is believed only after its header checksum holds and
    only up to `limit`, so nothing is held for a length that is not checked."""

    def __init__(self, crc32c: Callable[..., int], *, limit: int = MAX_STREAM_RECORD) -> None:
        self._crc32c = crc32c
        self._limit = limit
        self._buf = bytearray()
        self._offset = 0  # of the file, at _buf[0]
        self._header = False
        self.version = 0  # known once the file header is whole

    def feed(self, data: Buffer) -> None:
        self._buf += data

    @property
    def needed(self) -> int:
        """Bytes still wanted before `next_record` can return a record (or raise)."""
        have = len(self._buf)
        if not self._header:
            return HEADER_SIZE - have
        if have < RECORD_HEAD_SIZE:
            return RECORD_HEAD_SIZE - have
        view = memoryview(self._buf)
        if self._crc32c(view[:16]) != U32.unpack_from(view, 16)[0]:
            return 0  # next_record says so
        n = U32.unpack_from(view)[0]
        if n > self._limit:
            return 0
        return max(0, RECORD_OVERHEAD + n - have)

    def next_record(self) -> Record | None:
        """The next whole record, or None until more bytes are fed. Its payload
        stays valid after further feeding."""
        if not self._header:
            self.version = parse_file_header(self._buf, self._crc32c)
            if not self.version:
                return None
            del self._buf[:HEADER_SIZE]
            self._offset = HEADER_SIZE
            self._header = True
        if not self._buf or self.needed:
            return None
        # The record's bytes are handed out as they are, not copied: what was fed
        # after them (if anything) starts the next buffer.
        data, self._buf = self._buf, bytearray()
        try:
            rec = parse_record(memoryview(data), 0, self._crc32c, base=self._offset, limit=self._limit)
        except BaseException:
            self._buf = data
            raise
        assert rec is not None  # needed was 0 with bytes buffered
        self._buf = data[rec.end - rec.offset :]
        self._offset = rec.end
        return rec


def size_payload(offset: int, payload: Buffer) -> tuple[int, int]:
    """The (width, height) of a size record's payload."""
    payload = memoryview(payload)
    if len(payload) != SIZE_PAYLOAD.size:
        raise CorruptRecordError(offset, f"a size record of {len(payload)} bytes, not 8")
    w, h = SIZE_PAYLOAD.unpack(payload)
    if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
        raise CorruptRecordError(offset, f"a size of {w}x{h}, beyond 1 to {MAX_SIDE}")
    return w, h


def keyframe_head(offset: int, payload: Buffer) -> tuple[int, int, int]:
    """The (width, height, band rows) of a keyframe's payload."""
    payload = memoryview(payload)
    if len(payload) < KEYFRAME_HEAD.size:
        raise CorruptRecordError(offset, "a keyframe shorter than its header")
    w, h, rows, method = KEYFRAME_HEAD.unpack_from(payload)
    if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE) or rows == 0 or method != ZSTD:
        raise CorruptRecordError(offset, f"a keyframe of {w}x{h}, bands of {rows} rows, method {method}")
    return w, h, rows


def bands(height: int, rows: int) -> range:
    return range(0, height, rows)


def _decompress_into(decompressor: Any, band: memoryview, dest: memoryview) -> None:
    """Decompresses one zstandard frame into `dest`, which it must fill exactly."""
    with decompressor.stream_reader(band) as reader:
        got = 0
        while got < len(dest):
            n = reader.readinto(dest[got:])
            if n == 0:
                raise ValueError(f"it holds {got} bytes, not {len(dest)}")
            got += n
        if reader.read(1):
            raise ValueError(f"it holds more than {len(dest)} bytes")


#: The length of a band of a composed keyframe that is a reference: a u64 offset follows.
BAND_REF = 0xFFFF_FFFF


def keyframe_bands(offset: int, payload: memoryview, composed: bool) -> list[memoryview | int]:
    """The bands of a keyframe's payload, top to bottom: each the bytes of one
    zstandard frame, or (in a composed keyframe) the offset of the earlier
    keyframe record that holds that band."""
    _, h, rows = keyframe_head(offset, payload)
    out: list[memoryview | int] = []
    pos = KEYFRAME_HEAD.size
    for y in bands(h, rows):
        if pos + 4 > len(payload):
            raise CorruptRecordError(offset, f"a keyframe that ends before the band of row {y}")
        (n,) = U32.unpack_from(payload, pos)
        if composed and n == BAND_REF:
            if pos + 12 > len(payload):
                raise CorruptRecordError(offset, f"a keyframe that ends inside the band of row {y}")
            (target,) = U64.unpack_from(payload, pos + 4)
            if not HEADER_SIZE <= target < offset:
                raise CorruptRecordError(offset, f"the band of row {y} refers to offset {target}")
            out.append(target)
            pos += 12
        else:
            if pos + 4 + n > len(payload):
                raise CorruptRecordError(offset, f"a keyframe that ends inside the band of row {y}")
            out.append(payload[pos + 4 : pos + 4 + n])
            pos += 4 + n
    if pos != len(payload):
        raise CorruptRecordError(offset, f"{len(payload) - pos} bytes after the keyframe's last band")
    return out


def keyframe_screen(
    offset: int,
    payload: memoryview,
    zstd: Any,
    decompressor: Any,
    fetch: Callable[[int, int], memoryview] | None = None,
) -> Screen:
    """The picture a keyframe's payload holds, on a new Screen. For a composed
    keyframe, `fetch(target, i)` gives band i as the keyframe record at offset
    `target` holds it."""
    w, h, rows = keyframe_head(offset, payload)
    screen = Screen(w, h)
    row = 3 * w
    entries = keyframe_bands(offset, payload, fetch is not None)
    with memoryview(screen) as view, view.cast("B") as flat:
        for i, (y, band) in enumerate(zip(bands(h, rows), entries, strict=True)):
            want = (min(y + rows, h) - y) * row
            if isinstance(band, int):
                assert fetch is not None
                band = fetch(band, i)
            try:
                # The declared size is checked first, and the band decompresses
                # straight into the picture, never past the band's own rows: a
                # small record that claims a large picture costs that picture
                # once, and no band more than its place in it.
                if zstd.frame_content_size(band) != want:
                    raise ValueError("its size is not that of the band")
                _decompress_into(decompressor, band, flat[y * row : y * row + want])
            except (zstd.ZstdError, ValueError) as e:
                raise CorruptRecordError(
                    offset, f"the keyframe's band of row {y} does not decompress: {e}"
                ) from None
    return screen


class Sequence:
    """What records mean in order, from the start of a recording or from a
    keyframe: `step` checks each record against those before it (a time that
    does not go back, a frame after a size, a kind a reader must know) and
    keeps `size`, the screen size the next frame applies to. Returns False for
    the index and end records, after which no picture record follows."""

    def __init__(self, size: tuple[int, int] | None = None, t: float = 0.0, version: int = VERSION) -> None:
        self.size = size
        self.t = t
        self.version = version
        self._kinds = PICTURE_KINDS[version]

    def step(self, rec: Record) -> bool:
        kind, offset = rec.kind, rec.offset
        if rec.t < self.t:
            raise CorruptRecordError(offset, f"time {rec.t!r} s before the {self.t!r} s of the record before")
        if kind < ANCILLARY and kind not in self._kinds:
            raise CorruptRecordError(offset, f"unknown record kind {kind}")
        if kind == FRAME:
            if self.size is None:
                raise CorruptRecordError(offset, "a frame before any size record")
        elif kind == SIZE:
            self.size = size_payload(offset, rec.payload)
        elif kind in (KEYFRAME, COMPOSED):
            self.size = keyframe_head(offset, rec.payload)[:2]
        elif kind == KEYFRAME_REF:
            self.size = keyframe_ref(rec)[1:]
        elif kind == STILL:
            still_count(rec)
        elif kind == MARKER:
            marker_label(rec)
        elif kind in (INDEX, END):
            self.t = rec.t
            return False
        self.t = rec.t
        return True


def keyframe_ref(rec: Record) -> tuple[int, int, int]:
    """(offset of the keyframe record, width, height) of a keyframe reference,
    which shows the picture of an earlier keyframe again."""
    if len(rec.payload) != KEYFRAME_REF_PAYLOAD.size:
        raise CorruptRecordError(rec.offset, f"a keyframe reference of {len(rec.payload)} bytes, not 16")
    target, w, h = KEYFRAME_REF_PAYLOAD.unpack(rec.payload)
    if not (HEADER_SIZE <= target < rec.offset and 1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
        raise CorruptRecordError(rec.offset, f"a keyframe reference to offset {target}, {w}x{h}")
    return target, w, h


def still_count(rec: Record) -> int:
    """The number of frames that changed nothing, of a still record."""
    if len(rec.payload) != U64.size:
        raise CorruptRecordError(rec.offset, f"a still record of {len(rec.payload)} bytes, not 8")
    return int(U64.unpack(rec.payload)[0])


def marker_label(rec: Record) -> str:
    """The label of a marker record: UTF-8, at most MAX_LABEL characters."""
    try:
        label = bytes(rec.payload).decode("utf-8")
    except UnicodeDecodeError:
        raise CorruptRecordError(rec.offset, "a marker label that is not UTF-8", rec.kind, rec.end) from None
    if not 0 < len(label) <= MAX_LABEL:
        raise CorruptRecordError(rec.offset, f"a marker label of {len(label)} characters", rec.kind, rec.end)
    return label


def check_label(label: object) -> bytes:
    """The UTF-8 of a marker label; ValueError for one that is not text, is
    empty or is longer than MAX_LABEL characters."""
    if not isinstance(label, str):
        raise ValueError(f"a marker label must be text, not {type(label).__name__}")
    if not 0 < len(label) <= MAX_LABEL:
        raise ValueError(f"a marker label must be 1 to {MAX_LABEL} characters, not {len(label)}")
    try:
        return label.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("a marker label must be text that UTF-8 can hold (no lone surrogates)") from None
