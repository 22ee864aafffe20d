"""Playing a recording forward: the picture at a time, from the keyframe at or
before it and the records after it."""

from __future__ import annotations

import bisect
from collections.abc import Callable
from typing import Any, Protocol

from ..screen import Screen
from .format import (
    COMPOSED,
    FRAME,
    KEYFRAME,
    KEYFRAME_REF,
    KEYFRAMES,
    SIZE,
    VERSION,
    CorruptRecordError,
    Index,
    LostSpanError,
    Record,
    RecordingError,
    Sequence,
    deps,
    keyframe_bands,
    keyframe_head,
    keyframe_ref,
    keyframe_screen,
)

__all__ = ["Player", "RecordSource"]


class RecordSource(Protocol):
    """What a player reads: the index of a recording, and its record at an
    offset (None at the end of the data, or where it stops inside a record).
    A `Recording` is one."""

    @property
    def index(self) -> Index: ...

    def record_at(self, offset: int) -> Record | None: ...


def referenced_keyframe(source: RecordSource, rec: Record) -> Record:
    """The keyframe record whose picture a keyframe record of any kind shows:
    itself, or for a reference the earlier keyframe (whole or composed) of the
    size that the reference states (CorruptRecordError otherwise)."""
    if rec.kind != KEYFRAME_REF:
        return rec
    target, w, h = keyframe_ref(rec)
    got = source.record_at(target)
    if (
        got is None
        or got.kind not in (KEYFRAME, COMPOSED)
        or keyframe_head(target, got.payload)[:2] != (w, h)
    ):
        raise CorruptRecordError(
            rec.offset, f"a keyframe reference to offset {target}, which holds no {w}x{h} keyframe"
        )
    return got


def band_fetcher(source: RecordSource, rec: Record) -> Callable[[int, int], memoryview]:
    """fetch(target, i) for the bands of the composed keyframe `rec`: band i as
    the whole keyframe record at `target` holds it, checked (a keyframe of the
    same size and bands, earlier, holding that band itself)."""
    head = keyframe_head(rec.offset, rec.payload)
    seen: dict[int, list[memoryview | int] | None] = {}  # each record is read (and checked) once

    def fetch(target: int, i: int) -> memoryview:
        if target not in seen:
            got = source.record_at(target)
            ok = (
                got is not None
                and got.kind in (KEYFRAME, COMPOSED)
                and keyframe_head(target, got.payload) == head
            )
            seen[target] = keyframe_bands(target, got.payload, got.kind == COMPOSED) if ok and got else None
        found = seen[target]
        if found is not None and not isinstance(found[i], int):
            return found[i]  # type: ignore[return-value]
        raise CorruptRecordError(rec.offset, f"band {i} refers to offset {target}, which does not hold it")

    return fetch


def keyframe_picture(source: RecordSource, rec: Record, zstd: Any, decompressor: Any) -> Screen:
    """The picture of a keyframe record of any kind, on a new Screen."""
    rec = referenced_keyframe(source, rec)
    fetch = band_fetcher(source, rec) if rec.kind == COMPOSED else None
    return keyframe_screen(rec.offset, rec.payload, zstd, decompressor, fetch)


class Player:
    """Plays a recording forward from the keyframe at or before `t`: `screen`
    is the picture at the last time asked, and `advance` moves it on. Raises
    LostSpanError for a time in a span that salvage lost, CorruptRecordError
    for a damaged record on the way (or an index that names no keyframe where
    it says), and RecordingError where the recording holds no picture then."""

    def __init__(self, source: RecordSource, t: float) -> None:
        self._source = source
        index = source.index
        self._skips = index.skips
        for span in index.lost:
            if span.covers(t):
                raise LostSpanError(f"no picture at {t!r} s: {span.describe()}", span.offset)
        i = bisect.bisect_right(index.keyframes, t, key=lambda k: k[0]) - 1
        if i < 0:
            first = (
                f"its first keyframe is at {index.keyframes[0][0]!r} s" if index.keyframes else "it has none"
            )
            raise RecordingError(f"no picture at {t!r} s: {first}")
        kt, offset = index.keyframes[i]
        _, self._zstd = deps()
        self._decompressor = self._zstd.ZstdDecompressor()
        rec = source.record_at(offset)
        if rec is None or rec.kind not in KEYFRAMES:
            raise CorruptRecordError(offset, "the index names no keyframe here")
        if rec.t != kt:
            raise CorruptRecordError(
                offset, f"the index names a keyframe at {kt!r} s here, and it is at {rec.t!r} s"
            )
        # The records a reader must know depend on the version (a source that
        # does not say is taken for the one writers write).
        self._version = getattr(source, "version", 0) or VERSION
        self.screen: Screen = keyframe_picture(source, rec, self._zstd, self._decompressor)
        j = bisect.bisect_right(index.sizes, kt, key=lambda s: s[0]) - 1
        size = (self.screen.width, self.screen.height)
        if j >= 0 and index.sizes[j][1:] != size:
            w, h = index.sizes[j][1:]
            raise CorruptRecordError(
                offset, f"a keyframe of {size[0]}x{size[1]}, where the index says {w}x{h}"
            )
        self._sequence = Sequence(size, rec.t, self._version)
        self.offset: int = rec.end
        self.done: bool = False
        self.advance(t)

    def advance(self, t: float) -> bool:
        """Applies the records up to time `t`; returns whether the picture (or
        the Screen object, at a size change) changed."""
        changed = False
        while not self.done:
            span = self._skips.get(self.offset)
            if span is not None:
                # A span that ends has a keyframe to resume at (end and resume are None together).
                if span.end is None or span.resume is None or t < span.end:
                    raise LostSpanError(f"no picture at {t!r} s: {span.describe()}", span.offset)
                self.offset = span.resume
            rec = self._source.record_at(self.offset)
            if rec is None:
                self.done = True
                break
            if rec.t > t:
                break
            if not self._sequence.step(rec):
                self.done = True
                break
            if rec.kind == FRAME:
                try:
                    changed |= bool(self.screen.apply(rec.payload))
                except ValueError as e:
                    raise RecordingError(
                        f"the frame at offset {rec.offset} does not decode: {e}", rec.offset
                    ) from e
            elif rec.kind == SIZE:
                self.screen = Screen(*self._sequence.size)  # type: ignore[misc]
                changed = True
            elif rec.kind in KEYFRAMES:
                self.screen = keyframe_picture(self._source, rec, self._zstd, self._decompressor)
                changed = True
            self.offset = rec.end
        return changed
