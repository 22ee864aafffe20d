"""Recordings: what a console showed, kept in a file that a crash cannot spoil.

A recording is a file header and then append-only records, each with a kind,
a timestamp, a length, a payload and a CRC-32C over all of them (the layout
is in docs/recording-format.md). `RecordingWriter` decodes every frame onto a
`Screen` of its own before it records it, so only frames that decode are
kept, and it adds a keyframe (the whole picture, compressed with zstandard)
every `keyframe_interval` seconds and at every size change. `Recording` reads
the file back: the frames in order, and `screen_at(t)`, which decodes the
last keyframe at or before `t` and the frames after it up to `t`; a `Player`
moves such a picture forward in time.

A reader never returns a wrong picture. A file that ends early (the recorder
was killed) reads up to its last complete record and says so; a record whose
checksum fails raises `CorruptRecordError` with its offset, or, with
``salvage=True``, is skipped with everything up to the next keyframe and the
time span it cost is reported; `screen_at` inside that span raises.

The modules: `format` (the constants, the errors and the one record parser,
which does no I/O), `writer`, `reader` (`Recording`, `read_stream`), `player`,
`export` and `publish` (a folder that plays in a browser). Needs zstandard and crc32c (``pip install 'corvane[record]'``);
they are imported when a writer or reader is made, so ``import corvane``
needs neither.
"""

from __future__ import annotations

from .format import (
    MAGIC,
    VERSION,
    CorruptRecordError,
    FrameRecord,
    Index,
    LostSpan,
    LostSpanError,
    Marker,
    RecordingError,
)
from .player import Player
from .reader import Recording, is_recording, read_stream
from .writer import RecordingWriter

__all__ = [
    "MAGIC",
    "VERSION",
    "CorruptRecordError",
    "FrameRecord",
    "Index",
    "LostSpan",
    "LostSpanError",
    "Marker",
    "Player",
    "Recording",
    "RecordingError",
    "RecordingWriter",
    "is_recording",
    "read_stream",
]
