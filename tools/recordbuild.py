"""Records of the recording format written by hand, whatever they say, with checksums that
hold: the crafted input of the reader's tests, its fuzzer and its benchmarks. And what a
reader makes of a file, so that two readings (indexed, scanned) can be compared.

A record is a 20-byte header (payload length u32, kind u8, three zero bytes, time f64, all
little-endian, then the CRC-32C of those 16 bytes) and the payload followed by the CRC-32C of
header and payload.
"""

from __future__ import annotations

import struct

from crc32c import crc32c


def record(kind: int, t: float, payload: bytes) -> bytes:
    """A record whose checksums hold, whatever it says."""
    head = struct.pack("<IB3sd", len(payload), kind, bytes(3), t)
    head += struct.pack("<I", crc32c(head))
    return head + payload + struct.pack("<I", crc32c(payload, crc32c(head)))


def read_all(path: str, salvage: bool):
    """(frames, {t: picture or None where it raises RecordingError}, whether spans were
    lost), or None where opening or iterating raises RecordingError."""
    from corvane.recording import Recording, RecordingError

    try:
        with Recording(path, salvage=salvage) as rec:
            frames = [(r.t, r.width, r.height, r.frame) for r in rec]
            pictures = {}
            for t in {0.0, 0.25, rec.duration, *(k[0] for k in rec.keyframes)}:
                try:
                    pictures[t] = rec.screen_at(t).tobytes()
                except RecordingError:
                    pictures[t] = None
            return frames, pictures, bool(rec.lost)
    except RecordingError:
        return None
