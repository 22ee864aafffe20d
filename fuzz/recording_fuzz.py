"""Coverage-guided fuzzing of the recording reader (atheris, libFuzzer's engine
for Python). Each input is read as a list of records to write, every one with
checksums that hold, so that what the reader sees is crafted content rather
than checksum failures: sizes, frames (bytes the decoder gets to see), whole
and composed keyframes, keyframe references, still records and markers
naming earlier records or anything, and an index built from the records' own
offsets or made up. Reading the file plainly and with salvage, and the same
bytes as a stream, must raise nothing but RecordingError; the index must not
change a picture (what the file shows through it is what its records show);
the file and the stream must agree on the frames.

    python fuzz/recording_fuzz.py [libFuzzer options] [corpus folders]

scripts/fuzz.sh runs it after the core's fuzz target.
"""

from __future__ import annotations

import io
import os
import struct
import sys
import tempfile

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

with atheris.instrument_imports():
    import zstandard
    from crc32c import crc32c

    from corvane.recording import MAGIC, RecordingError, read_stream
    from recordbuild import read_all, record

KINDS = (1, 2, 3, 4, 5, 6, 7, 8, 128, 200)
SPECIAL_TIMES = (-1.0, float("nan"), float("inf"), 0.30000000000000004, 1e7)


def side(fdp: atheris.FuzzedDataProvider) -> int:
    return (
        fdp.PickValueInList([1, 2, 7, 8, 16, 33, 0, 16385])
        if fdp.ConsumeBool()
        else fdp.ConsumeIntInRange(1, 48)
    )


def build(data: bytes) -> bytes:
    fdp = atheris.FuzzedDataProvider(data)
    version = fdp.ConsumeIntInRange(1, 2)
    head = MAGIC + struct.pack("<HH", version, 0)
    out = head + struct.pack("<I", crc32c(head))
    starts: list[int] = []
    t = 0.0

    def target() -> int:
        if starts and fdp.ConsumeBool():
            return fdp.PickValueInList(starts)
        return fdp.ConsumeIntInRange(0, 2**64 - 1)

    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        kind = fdp.PickValueInList(list(KINDS))
        if fdp.ConsumeIntInRange(0, 7) == 0:
            t = fdp.PickValueInList(list(SPECIAL_TIMES))
        else:
            t = abs(t) + fdp.ConsumeIntInRange(0, 20) / 10 if t == t else 0.0
        if kind == 1:
            payload = struct.pack("<II", side(fdp), side(fdp))
        elif kind in (3, 8):
            w, h, rows = side(fdp), side(fdp), fdp.ConsumeIntInRange(0, 70)
            payload = struct.pack("<IIHBx", w, h, rows, 1)
            for y in range(0, min(h, 48), max(rows, 1)):
                if kind == 8 and fdp.ConsumeBool():
                    payload += struct.pack("<IQ", 0xFFFF_FFFF, target())
                    continue
                n = 3 * w * (min(y + rows, h) - y) if w <= 48 else 0
                band = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
                if fdp.ConsumeBool() and 0 < n <= 3 * 48 * 70:
                    # A band that decompresses to its rows: the input's bytes repeated.
                    raw = (band * (n // len(band) + 1))[:n] if band else bytes(n)
                    band = zstandard.ZstdCompressor().compress(raw)
                payload += struct.pack("<I", len(band)) + band
        elif kind == 4 and fdp.ConsumeBool():
            sizes = [(t, side(fdp), side(fdp)) for _ in range(fdp.ConsumeIntInRange(0, 3))]
            keyframes = [
                (fdp.ConsumeIntInRange(0, 30) / 10, target()) for _ in range(fdp.ConsumeIntInRange(0, 3))
            ]
            payload = struct.pack("<QI", fdp.ConsumeIntInRange(0, 2**64 - 1), len(sizes))
            payload += b"".join(struct.pack("<dII", *s) for s in sizes)
            payload += struct.pack("<I", len(keyframes)) + b"".join(struct.pack("<dQ", *k) for k in keyframes)
            if version == 2:
                payload += struct.pack("<I", 0)
            at = len(out)
            out += record(4, t, payload) + record(5, t, struct.pack("<Q", at))
            break
        elif kind == 7:
            payload = struct.pack("<QII", target(), side(fdp), side(fdp))
        else:
            payload = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
        starts.append(len(out))
        out += record(kind, t, payload)
    return out


def test_one(data: bytes) -> None:
    crafted = build(data)
    fd, path = tempfile.mkstemp(suffix=".cvr")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(crafted)
        indexed, scanned = read_all(path, False), read_all(path, True)
    finally:
        os.unlink(path)
    try:
        streamed = [(r.t, r.width, r.height, r.frame) for r in read_stream(io.BytesIO(crafted))]
    except RecordingError:
        streamed = None
    if indexed is not None and scanned is not None:
        for t, picture in indexed[1].items():
            other = scanned[1].get(t)
            if picture is not None and other is not None and picture != other:
                raise AssertionError(f"the index changes the picture at {t!r} s")
        if not scanned[2] and indexed[0] != scanned[0]:
            raise AssertionError("the index changes the frames")
    if indexed is not None and streamed is not None and indexed[0] != streamed:
        raise AssertionError("the file and the stream disagree on the frames")


def main() -> None:
    atheris.Setup(sys.argv, test_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
