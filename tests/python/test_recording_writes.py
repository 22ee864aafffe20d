"""What the writer promises about its system calls: a short write is carried
on to the end, and with fsync=True the file is synced after every keyframe and
after the index, each time with everything before it written."""

from __future__ import annotations

import os
import random
import struct

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")

import corvane  # noqa: E402
from corvane import Recording, RecordingWriter  # noqa: E402
from corvane.recording import writer as writer_module  # noqa: E402

W, H = 192, 200  # 4 bands of 64 rows; a keyframe of noise goes out in one gathered write


def frames():
    """Frames at 0.0 to 3.0 s; a frame of noise makes the keyframes large."""
    noise = random.Random(1).randbytes(W * H * 3)
    out = [corvane.encode_frame(noise, W, H)]
    for k in range(1, 7):
        out.append(corvane.encode_frame(bytes([k * 30]) * (W * H * 3), W, H))
    return [(k * 0.5, f) for k, f in enumerate(out)]


def write(path, **kwargs):
    with RecordingWriter(path, W, H, keyframe_interval=1.0, **kwargs) as writer:
        for k, (t, frame) in enumerate(frames()):
            if k == 4:
                writer.resize(64, 64)
                continue
            writer.write(frame if k < 4 else corvane.encode_frame(bytes([k]) * (64 * 64 * 3), 64, 64), t=t)


def record_ends(data):
    """(kind, end offset) of every record, by the layout alone."""
    out, off = [], 16
    while off + 24 <= len(data):
        n, kind = struct.unpack_from("<IB", data, off)
        off += 24 + n
        out.append((kind, off))
    return out


def test_fsync_at_every_keyframe_and_at_close(tmp_path, monkeypatch):
    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(os.fstat(fd).st_size), real(fd)))
    path = tmp_path / "synced.cvr"
    write(path, fsync=True)
    data = path.read_bytes()
    ends = record_ends(data)
    keyframe_ends = [end for kind, end in ends if kind == 3]
    assert len(keyframe_ends) == 3  # at 0 s, at 1.0 s, at the size change
    assert synced == [*keyframe_ends, len(data)]
    synced.clear()
    write(tmp_path / "plain.cvr")
    assert synced == []
    assert (tmp_path / "plain.cvr").read_bytes() == data


@pytest.mark.parametrize("gathered", [False, True], ids=["write", "writev"])
def test_a_short_write_is_carried_on_to_the_end(tmp_path, monkeypatch, gathered):
    """Every write takes at most 1000 bytes (and a gathered write only part of
    its first chunk): the file comes out byte for byte as without that."""
    path = tmp_path / "whole.cvr"
    write(path)
    want = path.read_bytes()

    calls = []
    real_open = open

    class Short:
        def __init__(self, f):
            self.f = f

        def write(self, data):
            calls.append(len(data))
            return self.f.write(bytes(memoryview(data)[:1000]))

        def __getattr__(self, name):
            return getattr(self.f, name)

    def short_open(p, mode="r", *args, **kwargs):
        f = real_open(p, mode, *args, **kwargs)
        return Short(f) if "w" in mode else f

    def short_writev(fd, chunks):
        calls.append(-1)
        return os.write(fd, bytes(chunks[0])[:7])

    monkeypatch.setattr(writer_module, "open", short_open, raising=False)
    monkeypatch.setattr(writer_module, "_writev", short_writev if gathered else None)
    cut = tmp_path / "cut.cvr"
    write(cut)
    assert cut.read_bytes() == want
    assert (-1 in calls) is gathered and max(calls) > 1000
    with Recording(cut) as rec:
        assert rec.frame_count == 6 and not rec.ends_early
