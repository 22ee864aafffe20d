"""Decoding speed and memory of corvane._tessel, side by side with libjpeg-turbo,
and of corvane._codec.decode_into, side by side with decode_frame, and of
corvane.Screen in several threads.

    python bench/run.py [--repeat N] [--sets NAME,...]

One table is printed for every kernel set this machine can run (scalar, avx2,
avx512 on x86; scalar, neon on ARM), each measured by a fresh interpreter
started with CORVANE_KERNELS naming the set, the peers measured again in that
same interpreter; a summary then puts the DCT rows of every set side by side.
With CORVANE_KERNELS already set (and no --sets), only the set it selects.
Every case is measured in this one process, the candidates of a case taking
turns call by call, and reported as the median time of a call and a ratio
against its peer (peer time / our time: above 1.0 means we are faster). The
DCT frames are baseline JPEGs written by libjpeg-turbo (through Pillow) with
our quantisation tables and the typical Huffman tables, repacked scan bit for
scan bit into frames, so both decoders do the same entropy decoding, inverse
DCTs and colour conversion; libjpeg-turbo decodes the JPEG to RGB through
simplejpeg, once with fastdct and fastupsample and once with its defaults.
decode_into is measured onto a picture that already holds the frame, as a
viewer applies each update to the picture it keeps. Screens are measured
against themselves: two threads applying frames each to its own Screen against
one thread applying the same frames.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import json
import os
import platform
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import simplejpeg  # noqa: E402

import corvane  # noqa: E402
from corvane import _tessel  # noqa: E402

try:
    from corvane import _codec
except ImportError:  # a build from before corvane._codec
    _codec = None
from framebuild import Frame  # noqa: E402
from frameformat import MODE_420, MODE_444, MODE_WORDS, QUANT_TABLES  # noqa: E402
from jpeg_repack import repack  # noqa: E402
from race import race  # noqa: E402
from screens import rgb_to_ycbcr, screen_rgb, screen_ycbcr  # noqa: E402

FULL_SIZES = [(1920, 1080), (1024, 768)]


def jpeg_of(ycbcr: np.ndarray, subsampling: str) -> bytes:
    """A baseline JPEG of studio-range YCbCr samples with our table set 0.

    Pillow is given YCbCr, so libjpeg does no colour conversion; sizes need not
    be multiples of the macroblock (libjpeg pads the last MCUs)."""
    from PIL import Image

    mode = MODE_WORDS[subsampling]
    luma, chroma = QUANT_TABLES[(mode, 0)]
    h, w = ycbcr.shape[:2]
    buf = io.BytesIO()
    Image.frombytes("YCbCr", (w, h), ycbcr.tobytes()).save(
        buf, "JPEG", qtables=[luma, chroma], subsampling=subsampling, optimize=False
    )
    return buf.getvalue()


# --- frames -------------------------------------------------------------------


def dct_frames():
    """(label, frame, width, height, jpeg) for every full-frame DCT case."""
    out = []
    for width, height in FULL_SIZES:
        pixels = screen_ycbcr(width, height, seed=1, content="desktop")
        for sub in ("4:2:0", "4:4:4"):
            jpeg = jpeg_of(pixels, sub)
            frame, w, h, _ = repack(jpeg)
            assert (w, h) == (width, height)
            out.append((f"DCT {width}x{height} {sub}", frame, width, height, jpeg))
    return out


def vq_frame(width: int, height: int) -> tuple[bytes, np.ndarray, int]:
    """A 4:4:4 frame of flat UI (a window on a desktop) from encode_frame: every 8x8
    block of at most four colours is a VQ block, the rest are DCT blocks. Returns the
    frame, its RGB picture and its number of DCT blocks."""
    rgb = screen_rgb(width, height, seed=1, content="window")
    frame = corvane.encode_frame(rgb.tobytes(), width, height, subsampling="4:4:4", table_set=0)
    blocks = corvane.inspect_frame(frame, width, height)["blocks"]
    return frame, rgb, blocks["DCT"]


def screen_update(
    count: int, subsampling: str, width: int = 1920, height: int = 1080
) -> tuple[bytes, bytearray]:
    """An update of `count` scattered macroblocks of a desktop picture, made by
    encode_frame against the picture before: the content of those macroblocks
    comes from another desktop (text, panels, wallpaper), so the frame holds
    what a console sends when windows change, mostly at explicit positions.
    Returns the frame and the picture it applies to (decoded, 4:2:0 or 4:4:4)."""
    before = screen_rgb(width, height, seed=1)
    after = before.copy()
    other = screen_rgb(width, height, seed=2)
    mb = 16 if subsampling == "4:2:0" else 8
    rng = np.random.default_rng(11)
    cells = rng.choice((width // mb) * (height // mb), count, replace=False)
    for cell in cells:
        y, x = divmod(int(cell), width // mb)
        area = np.s_[y * mb : (y + 1) * mb, x * mb : (x + 1) * mb]
        after[area] = other[area]
        if np.array_equal(after[area], before[area]):  # make every chosen cell a change
            after[area] = 255 - before[area]
    full = corvane.encode_frame(before.tobytes(), width, height, subsampling=subsampling)
    update = corvane.encode_frame(
        after.tobytes(), width, height, subsampling=subsampling, previous=before.tobytes()
    )
    return update, bytearray(_tessel.decode_frame(full, width, height))


def positioned_frame(count: int, positioned: bool = True) -> bytes:
    """4:2:0 frame of `count` DCT macroblocks at explicit, scattered positions.

    Each of their blocks has 12 random AC values, about 120 bytes a macroblock
    (the desktop frames average about 56). With positioned=False the same
    macroblocks follow each other in raster order: decoded into a picture of
    just that many cells, they show what decoding them costs alone."""
    rng = np.random.default_rng(7)
    f = Frame(MODE_420)
    for _ in range(count):
        pos = (int(rng.integers(0, 120)), int(rng.integers(0, 68)))
        if not positioned:
            pos = None
        blocks = [
            (
                int(rng.integers(-20, 21)),
                [
                    (int(k), int(rng.integers(-9, 10)))
                    for k in sorted(rng.choice(np.arange(1, 64), 12, replace=False))
                ],
            )
            for _ in range(6)
        ]
        f.dct(*blocks, pos=pos)
    return f.end().bytes()


def one_block_frame() -> bytes:
    return Frame(MODE_444).dct((5, [(1, 3), (2, -2), (5, 1)]), (-3, [(1, 1)]), 2).end().bytes()


def into_rows(repeat: int, full_frames=None, sparse: bytes | None = None) -> list:
    """(case, ours ns, peer name, peer ns) rows of decode_into against decode_frame:
    positioned macroblocks, screen updates and the whole 1920x1080 DCT frames, each
    applied onto a picture that already holds the frame (bench/into.py prints them alone)."""
    if _codec is None:
        return []
    rows = []

    def add(case, ours, peer, peer_ns):
        rows.append((case, ours, peer, peer_ns))

    decode = _tessel.decode_frame
    if full_frames is None:
        full_frames = [f for f in dct_frames() if f[2] == 1920]
    if sparse is None:
        sparse = positioned_frame(100)
    into = _codec.decode_into
    w, h = 1920, 1080
    picture = bytearray(decode(sparse, w, h))
    compact = positioned_frame(100, positioned=False)
    t = race(
        {
            "ours": lambda: into(sparse, w, h, picture),
            "frame": lambda: decode(sparse, w, h),
            "alone": lambda: decode(compact, 160, 160),
        },
        repeat,
        inner=20,
    )
    add(f"decode_into: 100 positioned macroblocks onto {w}x{h}", t["ours"], "decode_frame", t["frame"])
    add("", None, "decode_frame of the same macroblocks as a 160x160 frame", t["alone"])
    for subsampling in ("4:2:0", "4:4:4"):
        update, before = screen_update(100, subsampling)
        t = race(
            {
                "ours": lambda u=update, p=before: into(u, w, h, p),
                "frame": lambda u=update: decode(u, w, h),
                "alone": lambda u=update: decode(u, 8, 8),
            },
            repeat,
            inner=20,
        )
        add(
            f"decode_into: screen update of 100 macroblocks {subsampling} onto {w}x{h}",
            t["ours"],
            "decode_frame",
            t["frame"],
        )
        add("", None, "decode_frame of the same frame onto 8x8 (decoding, nothing placed)", t["alone"])
    for label, frame, w, h, _ in full_frames[:2]:
        picture = bytearray(decode(frame, w, h))
        t = race(
            {
                "ours": lambda frame=frame, w=w, h=h, p=picture: into(frame, w, h, p),
                "frame": lambda frame=frame, w=w, h=h: decode(frame, w, h),
            },
            repeat,
        )
        add(f"decode_into: {label}", t["ours"], "decode_frame", t["frame"])
    return rows


# --- memory -------------------------------------------------------------------


def _memory_probe(setup: str, measure: str, report: str) -> str:
    """A script for a fresh interpreter, given a frame file, width and height: runs
    `setup` (the first calls, with `faulty`, a frame with a bad block code, and what
    is not to be counted), resets the peak resident size to the current one, runs
    `measure` and prints the growth of the peak, then `report`."""
    return f"""
import sys
frame = open(sys.argv[1], "rb").read()
w, h = int(sys.argv[2]), int(sys.argv[3])
faulty = frame[:4] + bytes([0, 0, 0, 0x90]) + bytes(4)
{setup}
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
{measure}
print(status("VmHWM:") - base, {report})
"""


_MEMORY_PROBE = _memory_probe(
    "from corvane import _tessel\n_tessel.decode_frame(faulty, 8, 8)",
    "out = _tessel.decode_frame(frame, w, h)",
    "len(out)",
)

_MEMORY_PROBE_INTO = _memory_probe(
    "from corvane import _codec\nout = bytearray(w * h * 3)\n_codec.decode_into(faulty, 8, 8, bytearray(192))",
    "_codec.decode_into(frame, w, h, out)",
    "len(out)",
)


def _probe(probe: str, frame: bytes, width: int, height: int) -> list[int]:
    """The numbers a memory probe prints, run in a fresh interpreter on a frame."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "frame"
        path.write_bytes(frame)
        out = subprocess.run(
            [sys.executable, "-c", probe, str(path), str(width), str(height)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
    return [int(v) for v in out]


def peak_memory(frame: bytes, width: int, height: int, probe: str = _MEMORY_PROBE) -> tuple[int, int]:
    """Growth of the peak resident size over one call in a fresh interpreter,
    and the picture size."""
    grown, size = _probe(probe, frame, width, height)
    return grown, size


# --- screens in threads ------------------------------------------------------

SCREEN_FRAMES = 4  # frames per thread and sample


class Crew:
    """Threads that live from one sample to the next, as a viewer's do (the decoder
    keeps some memory per thread for its next calls), each running a job when told."""

    def __init__(self, n: int) -> None:
        self._jobs: list = [None] * n
        self._start = threading.Barrier(n + 1)
        self._done = threading.Barrier(n + 1)
        self._threads = [threading.Thread(target=self._serve, args=(i,), daemon=True) for i in range(n)]
        for t in self._threads:
            t.start()

    def _serve(self, i: int) -> None:
        while True:
            self._start.wait()
            job = self._jobs[i]
            if job is None:
                return
            job()
            self._done.wait()

    def run(self, jobs: list) -> None:
        """Start every thread on its job at once; return when all have ended."""
        self._jobs[:] = jobs
        self._start.wait()
        self._done.wait()

    def close(self) -> None:
        self._jobs[:] = [None] * len(self._jobs)
        self._start.wait()
        for t in self._threads:
            t.join()


def applying(screen: corvane.Screen, frame: bytes, count: int):
    def job() -> None:
        for _ in range(count):
            screen.apply(frame)

    return job


def hashing(data: bytes, count: int):
    return lambda: [hashlib.sha256(data) for _ in range(count)]


def screen_threads(frame: bytes, w: int, h: int, repeat: int) -> tuple[float, float]:
    """Throughput of two threads, each applying SCREEN_FRAMES frames to a Screen of
    its own, over one thread applying all 2 * SCREEN_FRAMES frames to one Screen;
    and the same ratio for SHA-256 over as many bytes as the picture, work that
    also runs without the interpreter lock, taking turns with them: what two
    threads could gain on this machine at the same moments."""
    data = bytes(range(256)) * (w * h * 3 // 256)
    one, two = Crew(1), Crew(2)
    jobs_one = [applying(corvane.Screen(w, h), frame, 2 * SCREEN_FRAMES)]
    jobs_two = [applying(corvane.Screen(w, h), frame, SCREEN_FRAMES) for _ in range(2)]
    try:
        t = race(
            {
                "one": lambda: one.run(jobs_one),
                "two": lambda: two.run(jobs_two),
                "hash one": lambda: one.run([hashing(data, 2 * SCREEN_FRAMES)]),
                "hash two": lambda: two.run([hashing(data, SCREEN_FRAMES)] * 2),
            },
            repeat,
        )
    finally:
        one.close()
        two.close()
    return t["one"] / t["two"], t["hash one"] / t["hash two"]


# The Screen is a bytearray, zero-filled, so resident before the reset.
_APPLY_PROBE = _memory_probe(
    "import corvane\ncorvane.Screen(8, 8).apply(faulty)\nscreen = corvane.Screen(w, h)",
    "damage = screen.apply(frame)",
    "3 * w * h, sum(dw * dh for _, _, dw, dh in damage) * 3",
)


def apply_peak_memory(frame: bytes, width: int, height: int) -> tuple[int, int, int]:
    """Growth of the peak resident size over one Screen.apply in a fresh interpreter
    (the Screen allocated before), the picture size and the bytes the frame wrote."""
    grown, size, written = _probe(_APPLY_PROBE, frame, width, height)
    return grown, size, written


# --- report -------------------------------------------------------------------


def machine() -> str:
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}, simplejpeg {simplejpeg.__version__}, "
        f"{_tessel.decoder_version()}"
    )


def kernel_sets() -> dict:
    """The kernel sets in use in this interpreter ({"decode": ..., "encode": ...})."""
    kernels = getattr(corvane, "kernels", None)
    return dict(kernels()) if kernels else {"decode": "default", "encode": "default"}


def measure(repeat: int, summary: Path | None) -> int:
    """Every case with the kernel sets of this interpreter: prints its table, and
    writes the DCT rows (label, ours, fast, default in ns) to `summary` as JSON."""
    rows = []  # (case, ours ns, peer name, peer ns)

    def add(case, ours, peer, peer_ns):
        rows.append((case, ours, peer, peer_ns))

    print("building frames ...", file=sys.stderr)
    decode = _tessel.decode_frame
    full_frames = dct_frames()
    dct_rows = []
    for label, frame, w, h, jpeg in full_frames:
        assert len(decode(frame, w, h)) == w * h * 3
        t = race(
            {
                "ours": lambda frame=frame, w=w, h=h: decode(frame, w, h),
                "fast": lambda jpeg=jpeg: simplejpeg.decode_jpeg(
                    jpeg, colorspace="RGB", fastdct=True, fastupsample=True
                ),
                "default": lambda jpeg=jpeg: simplejpeg.decode_jpeg(jpeg, colorspace="RGB"),
            },
            repeat,
        )
        dct_rows.append((label, t["ours"], t["fast"], t["default"]))
        mpix = w * h * 1e3  # pixels per ns -> Mpixel/s
        add(f"{label} ({mpix / t['ours']:.0f} Mpx/s)", t["ours"], "libjpeg-turbo fast", t["fast"])
        add("", None, "libjpeg-turbo default", t["default"])

    w, h = 1920, 1080
    frame, rgb, n_dct = vq_frame(w, h)
    jpeg = jpeg_of(rgb_to_ycbcr(rgb), "4:4:4")
    t = race(
        {
            "ours": lambda: decode(frame, w, h),
            "fast": lambda: simplejpeg.decode_jpeg(jpeg, colorspace="RGB", fastdct=True, fastupsample=True),
        },
        repeat,
    )
    share = 1 - n_dct / ((w // 8) * (h // 8))
    add(
        f"VQ {w}x{h} 4:4:4 ({share:.1%} VQ)", t["ours"], "libjpeg-turbo fast, same picture as JPEG", t["fast"]
    )

    n = w * h * 3
    empty = Frame(MODE_420).end().bytes()
    t = race({"ours": lambda: decode(empty, w, h), "bytes": lambda: bytes(n)}, repeat, inner=20)
    add(f"empty {w}x{h}", t["ours"], f"bytes({n})", t["bytes"])

    sparse = positioned_frame(100)
    t = race({"ours": lambda: decode(sparse, w, h), "bytes": lambda: bytes(n)}, repeat, inner=20)
    add(f"100 positioned macroblocks {w}x{h}", t["ours"], f"bytes({n})", t["bytes"])

    tiny = one_block_frame()
    t = race({"ours": lambda: decode(tiny, 8, 8), "bytes": lambda: bytes(192)}, repeat, inner=2000)
    add("one 8x8 block", t["ours"], "bytes(192)", t["bytes"])

    rows += into_rows(repeat, [f for f in full_frames if f[2] == 1920], sparse)

    from encode import encode_rows  # bench/encode.py: the encoder against libjpeg-turbo

    rows += encode_rows(repeat)

    label, frame, w, h, _ = full_frames[0]
    grown, size = peak_memory(frame, w, h)
    if _codec is not None:
        grown_into, _ = peak_memory(frame, w, h, _MEMORY_PROBE_INTO)

    print("screens in threads ...", file=sys.stderr)
    threaded = [
        (label, screen_threads(frame, w, h, repeat)) for label, frame, w, h, _ in full_frames if w == 1920
    ]
    applied = [(label, apply_peak_memory(frame, w, h)) for label, frame, w, h, _ in full_frames if w == 1920]

    sets = kernel_sets()
    print(f"\n## kernels: decode {sets['decode']}, encode {sets['encode']}\n\n{machine()}\n")
    print("| case | ours (median) | peer | peer (median) | ratio peer/ours |")
    print("|---|---:|---|---:|---:|")
    for case, ours, peer, peer_ns in rows:
        ours_s = f"{ours / 1e3:,.1f} us" if ours is not None else ""
        ref = ours if ours is not None else ref  # noqa: F821 - the row above
        print(f"| {case} | {ours_s} | {peer} | {peer_ns / 1e3:,.1f} us | {peer_ns / ref:.2f} |")
    print(
        f"\npeak memory of one {label} call: {grown:,} bytes grown, picture {size:,} bytes, "
        f"overhead {grown - size:+,} bytes (limit +{1 << 20:,})"
    )
    if _codec is not None:
        print(
            f"peak memory of one decode_into of {label} onto a picture of the same size: "
            f"{grown_into:,} bytes grown"
        )
    print(
        f"\nScreen.apply, two threads each applying {SCREEN_FRAMES} frames to its own Screen "
        f"against one thread applying all {2 * SCREEN_FRAMES} to one (throughput ratio):"
    )
    for case, (ratio, reference) in threaded:
        print(f"- {case}: {ratio:.2f}x (SHA-256 of as many bytes, in the same turns: {reference:.2f}x)")
    print(
        f"\npeak memory of one Screen.apply (Screen allocated before; limit +{1 << 20:,} over what the frame writes):"
    )
    for case, (grown, size, written) in applied:
        print(
            f"- {case}: {grown:,} bytes grown, picture {size:,} bytes ({grown / size:.1%}), "
            f"bytes written {written:,}"
        )
    if summary is not None:
        summary.write_text(json.dumps({"kernels": sets, "rows": dct_rows}))
    return 0


# The sets CORVANE_KERNELS can name, lowest first.
SET_NAMES = (
    ("scalar", "neon") if platform.machine().lower() in ("aarch64", "arm64") else ("scalar", "avx2", "avx512")
)


def runnable_sets() -> list[str]:
    """The sets this machine runs: those whose name a fresh interpreter started with
    CORVANE_KERNELS=name reports as its decoding set (a set the CPU cannot run falls
    back to a lower one)."""
    if not hasattr(corvane, "kernels"):
        return []
    found = []
    probe = "import corvane, json; print(json.dumps(corvane.kernels()))"
    for name in SET_NAMES:
        env = dict(os.environ, CORVANE_KERNELS=name)
        env.pop("CORVANE_FORCE_SCALAR", None)
        out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True)
        if out.returncode == 0 and json.loads(out.stdout)["decode"] == name:
            found.append(name)
    return found


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=41, help="samples per candidate (default 41)")
    ap.add_argument(
        "--sets", help="comma-separated kernel sets to measure (default: every set this machine runs)"
    )
    ap.add_argument("--summary", type=Path, help=argparse.SUPPRESS)  # a child's output for the summary
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)  # measure this interpreter's sets
    args = ap.parse_args()
    if args.child:
        return measure(args.repeat, args.summary)
    if args.sets:
        sets = args.sets.split(",")
    elif os.environ.get("CORVANE_KERNELS"):  # the set the caller chose, as it runs here
        sets = [kernel_sets()["decode"]] if hasattr(corvane, "kernels") else []
    else:
        sets = runnable_sets()
    if not sets:  # a build without a kernel choice: its default set only
        return measure(args.repeat, None)
    summaries = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in sets:
            print(f"kernel set {name} ...", file=sys.stderr)
            path = Path(tmp) / f"{name}.json"
            env = dict(os.environ, CORVANE_KERNELS=name)
            env.pop("CORVANE_FORCE_SCALAR", None)
            cmd = [sys.executable, __file__, "--repeat", str(args.repeat), "--child", "--summary", str(path)]
            if subprocess.run(cmd, env=env).returncode != 0 or not path.exists():
                print(f"kernel set {name}: not measured (see above)", file=sys.stderr)
                continue
            summaries.append(json.loads(path.read_text()))
    if not summaries:
        return 1
    print_summary(summaries)
    return 0


def print_summary(summaries: list[dict]) -> None:
    """The DCT rows of every set side by side: our median and the ratios of
    libjpeg-turbo's medians (fast, default) measured in the same interpreter."""
    names = [s["kernels"]["decode"] for s in summaries]
    print("\n## DCT frames, every kernel set (ratio = libjpeg-turbo median / ours, same run)\n")
    head = " | ".join(f"{n}: ours | {n}: / fast | {n}: / default" for n in names)
    print(f"| case | {head} |")
    print("|---|" + "---:|" * (3 * len(names)))
    for i, (label, *_rest) in enumerate(summaries[0]["rows"]):
        cells = []
        for s in summaries:
            _, ours, fast, default = s["rows"][i]
            cells += [f"{ours / 1e3:,.1f} us", f"{fast / ours:.2f}", f"{default / ours:.2f}"]
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    sys.exit(main())
