"""The kernel choice of CORVANE_KERNELS: every level this machine runs gives byte-identical
pictures and frames, a level beyond the CPU falls back to the best it runs, the forced
scalar rule still wins, and an unknown name fails the import with the valid names."""

import json
import os
import platform
import subprocess
import sys

import pytest

LEVELS = {"x86_64": ["scalar", "avx2", "avx512"], "AMD64": ["scalar", "avx2", "avx512"]}.get(
    platform.machine(), ["scalar", "neon"] if platform.machine() in ("aarch64", "arm64") else ["scalar"]
)

# Decodes the sample frames, encodes pictures of noise and of flat areas in both modes (at a
# size that cuts macroblocks on two edges), decodes those frames whole and onto an older
# picture, and prints digests of every output with the kernel sets in use.
PROBE = r"""
import hashlib, json, random
import corvane
from corvane import decode_frame, decode_into, encode_frame, sample_frame

out = {"kernels": corvane.kernels()}
digest = lambda b: hashlib.sha256(bytes(b)).hexdigest()
for mode in corvane.SAMPLE_MODES:
    out["sample " + mode] = digest(decode_frame(*sample_frame(mode)))
w, h = 100, 70
rng = random.Random(5)
noise = rng.randbytes(3 * w * h)
flat = bytes(v for i in range(w * h) for v in ((i // 7 % 3) * 90, (i // w % 4) * 60, 200))
for sub in ("4:4:4", "4:2:0"):
    for table_set in (0, 2):
        for name, rgb in (("noise", noise), ("flat", flat)):
            frame = encode_frame(rgb, w, h, subsampling=sub, table_set=table_set)
            key = f"{name} {sub} {table_set}"
            out["frame " + key] = digest(frame)
            out["picture " + key] = digest(decode_frame(frame, w, h))
    delta = encode_frame(flat, w, h, subsampling=sub, previous=noise)
    picture = bytearray(decode_frame(encode_frame(noise, w, h, subsampling=sub), w, h))
    damage = decode_into(delta, w, h, picture)
    out["delta " + sub] = [digest(delta), digest(picture), damage]
print(json.dumps(out))
"""


def probe(**env):
    environ = {k: v for k, v in os.environ.items() if k not in ("CORVANE_KERNELS", "CORVANE_FORCE_SCALAR")}
    done = subprocess.run(
        [sys.executable, "-c", PROBE],
        env={**environ, **env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_every_level_gives_the_same_bytes():
    # Unmasked, each direction uses the best set the CPU runs.
    unmasked = probe()["kernels"]
    best = unmasked["decode"]
    runs = {level: probe(CORVANE_KERNELS=level) for level in LEVELS}
    runs["forced"] = probe(CORVANE_FORCE_SCALAR="1", CORVANE_KERNELS=LEVELS[-1])
    for level, run in runs.items():
        want = level if level in LEVELS and LEVELS.index(level) <= LEVELS.index(best) else best
        if level == "forced":
            want = "scalar"
        assert run["kernels"]["decode"] == want, level
        assert run["kernels"]["encode"] == ("scalar" if want == "scalar" else unmasked["encode"])
    first = runs["scalar"]
    for level, run in runs.items():
        assert {k: v for k, v in run.items() if k != "kernels"} == {
            k: v for k, v in first.items() if k != "kernels"
        }, level


@pytest.mark.parametrize("name", ["nonsense", "AVX2", "neon" if LEVELS[-1] != "neon" else "avx2"])
def test_an_unknown_name_fails_the_import(name):
    environ = {k: v for k, v in os.environ.items() if k != "CORVANE_FORCE_SCALAR"}
    done = subprocess.run(
        [sys.executable, "-c", "import corvane"],
        env={**environ, "CORVANE_KERNELS": name},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ValueError: CORVANE_KERNELS=" + name)
    assert "valid names: " + ", ".join(LEVELS) in last
