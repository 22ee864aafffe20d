"""Console testing, side by side with its peers in one run.

    python bench/console.py [--repeat N]

- read_text of console pictures (80x25 cells of 9x16 at 720x400 and of 8x16 at
  640x400, 128x48 cells at 1024x768), exact and after 4:2:0 coding (at the
  defaults and at the coarse table set with VQ off), beside
  Tesseract (Debian tesseract-ocr through pytesseract, on the picture as it is
  and scaled 3x for the x-height it wants): time and characters right;
- re-reading a Screen's text after a frame that changes one line;
- a needle's match of a 200x50 area at its place, within +-50 px, and over a
  whole 1920x1080 picture, beside OpenCV's matchTemplate (TM_SQDIFF_NORMED)
  over the same places;
- Recording.find on a 30 fps recording of a console with a ticking clock, as
  a multiple of real time;
- waits: the time from the `apply` of the frame that makes a needle match
  returning to `wait_for` returning in the waiting thread, median and 99th
  percentile.

Times are medians of --repeat runs taken in turns.
"""

from __future__ import annotations

import argparse
import difflib
import random
import statistics
import string
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import corvane  # noqa: E402
from corvane import ConsoleFont, Needle, Text, read_text  # noqa: E402
from race import race  # noqa: E402

WORDS = "boot disk network setup memory option enter exit save load config device primary secondary".split()


def console_lines(cols: int, rows: int, seed: int) -> list[str]:
    rnd = random.Random(seed)
    lines = []
    for r in range(rows):
        words = []
        while len(" ".join(words)) < cols - 12:
            w = rnd.choice(WORDS)
            words.append(w.capitalize() if rnd.random() < 0.3 else w)
            if rnd.random() < 0.2:
                words.append(str(rnd.randint(0, 9999)))
        line = (" ".join(words) + rnd.choice(string.punctuation))[:cols]
        lines.append(line if r % 5 else "")
    return lines


def decode(pic: np.ndarray, **encode) -> np.ndarray:
    h, w = pic.shape[:2]
    frame = corvane.encode_frame(pic, w, h, **encode)
    return np.frombuffer(corvane.decode_frame(frame, w, h), np.uint8).reshape(h, w, 3)


def chars_right(want: list[str], got: list[str]) -> float:
    """Share of the wanted characters (spaces left out) in matching runs."""
    a = "\n".join(line.strip() for line in want)
    b = "\n".join(line.strip() for line in got)
    m = difflib.SequenceMatcher(None, a, b, autojunk=False)
    right = sum(block.size for block in m.get_matching_blocks())
    return right / max(len(a), 1)


def row(name: str, ours: str, peer: str, note: str = "") -> None:
    print(f"| {name} | {ours} | {peer} | {note} |")


def us(ns: float) -> str:
    return f"{ns / 1000:.0f} us" if ns < 10_000_000 else f"{ns / 1e6:.0f} ms"


def bench_text(repeat: int) -> None:
    try:
        import pytesseract
        from PIL import Image
    except ImportError:
        pytesseract = None
    font = ConsoleFont.default()
    cases = [
        ("80x25, 9x16 cells, 720x400", 80, 25, (9, 16), (720, 400)),
        ("80x25, 8x16 cells, 640x400", 80, 25, (8, 16), (640, 400)),
        ("128x48, 8x16 cells, 1024x768", 128, 48, (8, 16), (1024, 768)),
    ]
    for label, cols, rows, cell, size in cases:
        lines = console_lines(cols, rows, seed=cols)
        exact = font.draw(lines, fg=(170, 170, 170), bg=(0, 0, 0), cell=cell, size=size)
        kinds = (
            ("exact", exact),
            ("4:2:0", decode(exact, subsampling="4:2:0")),
            ("4:2:0 coarse", decode(exact, subsampling="4:2:0", table_set=2, vq=False)),
        )
        for kind, pic in kinds:
            read_text(pic)  # the placement is found once per size and kept
            ours = race({"ours": lambda p=pic: read_text(p)}, repeat)["ours"]
            got = list(read_text(pic).lines)
            right = chars_right(lines, got)
            peer = "-"
            if pytesseract is not None and cols == 80:
                img = Image.fromarray(pic)
                big = img.resize((img.width * 3, img.height * 3), Image.NEAREST)
                results = []
                for im in (img, big):
                    t = time.perf_counter()
                    text = pytesseract.image_to_string(im, config="--psm 6")
                    results.append((time.perf_counter() - t, chars_right(lines, text.splitlines())))
                peer = " / ".join(f"{s * 1000:.0f} ms, {r:.1%} right" for s, r in results)
            row(f"read_text {label}, {kind}", f"{us(ours)}, {right:.2%} right", peer)


def bench_reread(repeat: int) -> None:
    font = ConsoleFont.default()
    w, h = 1024, 768
    lines = console_lines(128, 48, seed=5)
    other = list(lines)
    other[21] = other[21][::-1]
    a = font.draw(lines, size=(w, h))
    b = font.draw(other, size=(w, h))
    to_b = corvane.encode_frame(b, w, h, previous=a)
    to_a = corvane.encode_frame(a, w, h, previous=b)
    screen = corvane.Screen(w, h)
    screen.apply(corvane.encode_frame(a, w, h))
    screen.text()
    reads = []
    for i in range(repeat * 4):
        screen.apply(to_b if i % 2 == 0 else to_a)
        t = time.perf_counter_ns()
        screen.text()
        reads.append(time.perf_counter_ns() - t)
    full = race({"full": lambda: read_text(np.asarray(screen))}, repeat)["full"]
    row(
        "Screen.text after a frame that changes 1 of 48 lines (1024x768)",
        us(statistics.median(reads)),
        "-",
        f"a full read: {us(full)}",
    )


def bench_needles(repeat: int) -> None:
    import cv2

    font = ConsoleFont.default()
    w, h = 1920, 1080
    lines = console_lines(240, 67, seed=9)
    pic = font.draw(lines, fg=(255, 255, 255), bg=(0, 0, 170), size=(w, h))
    x, y = 600, 320
    tmpl = np.ascontiguousarray(pic[y : y + 50, x : x + 200])
    fixed = Needle(pic, [(x, y, 200, 50)])
    near = Needle(pic, [(x, y, 200, 50)], margin=50)
    anywhere = Needle(pic, [(x, y, 200, 50)], margin=max(w, h))
    shown = np.roll(pic, (7, 13), axis=(0, 1))  # found 7 down, 13 right of its place
    assert near.match(shown) is not None and anywhere.match(shown) is not None
    window = np.ascontiguousarray(shown[y - 50 : y + 100, x - 50 : x + 250])
    place = np.ascontiguousarray(shown[y : y + 50, x : x + 200])
    sq = cv2.TM_SQDIFF_NORMED
    t = race(
        {
            "fixed": lambda: fixed.best(shown),
            "cv-fixed": lambda: cv2.matchTemplate(place, tmpl, sq),
            "near": lambda: near.match(shown),
            "cv-near": lambda: cv2.minMaxLoc(cv2.matchTemplate(window, tmpl, sq)),
            "any": lambda: anywhere.match(shown),
            "cv-any": lambda: cv2.minMaxLoc(cv2.matchTemplate(shown, tmpl, sq)),
        },
        repeat,
        inner=5,
    )
    row(
        "Needle 200x50 at its place",
        us(t["fixed"]),
        us(t["cv-fixed"]),
        f"ratio {t['fixed'] / t['cv-fixed']:.1f}",
    )
    row(
        "Needle 200x50 within +-50 px",
        us(t["near"]),
        us(t["cv-near"]),
        f"ratio {t['near'] / t['cv-near']:.2f}",
    )
    row("Needle 200x50 over 1920x1080", us(t["any"]), us(t["cv-any"]), f"ratio {t['any'] / t['cv-any']:.2f}")


def bench_find(seconds: float = 20.0) -> None:
    font = ConsoleFont.default()
    w, h = 1024, 768
    fps = 30
    lines = console_lines(128, 40, seed=3)
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "clock.cvr"
        previous = None
        with corvane.RecordingWriter(path, w, h) as rec:
            for i in range(int(seconds * fps)):
                shown = list(lines)
                shown[0] = f"12:00:{i // fps:02d}.{i % fps:02d}"
                if i >= fps * seconds / 2:
                    shown[30] = "login: root"
                pic = font.draw(shown, size=(w, h))
                rec.write(corvane.encode_frame(pic, w, h, previous=previous), t=i / fps)
                previous = pic
        login = font.draw(["login: root"], size=(w, h))
        needle = Needle(np.roll(login, 30 * 16, axis=0), [(0, 30 * 16, 88, 16)])
        text = Text("login: root", region=(0, 30 * 16, 200, 16))
        with corvane.Recording(path) as recording:
            for label, n in (("Needle", needle), ("Text", text)):
                times = []
                for _ in range(3):
                    t = time.perf_counter()
                    hits = recording.find(n)
                    times.append(time.perf_counter() - t)
                assert [round(t, 3) for t, _ in hits] == [seconds / 2], hits
                took = statistics.median(times)
                row(
                    f"Recording.find, {label}, {seconds:g} s at 30 fps ({w}x{h}, a clock ticking)",
                    f"{seconds / took:.0f}x real time",
                    "-",
                    f"{took * 1000:.0f} ms",
                )


def bench_wait(runs: int = 60) -> None:
    font = ConsoleFont.default()
    w, h = 1024, 768
    frames = []
    previous = None
    for i in range(6):
        pic = font.draw([f"step {i}", "", "ready" if i == 5 else "working"], size=(w, h))
        frames.append(corvane.encode_frame(pic, w, h, previous=previous))
        previous = pic
    needle = Needle(pic, [(0, 32, 64, 16)])
    lags = []
    for _ in range(runs):
        screen = corvane.Screen(w, h)
        screen.apply(frames[0])
        returned: list[int] = []

        def feed(screen=screen, returned=returned) -> None:
            for f in frames[1:]:
                time.sleep(1 / 60)
                screen.apply(f)
                returned.append(time.perf_counter_ns())

        thread = threading.Thread(target=feed)
        thread.start()
        screen.wait_for(needle, timeout=5)
        woke = time.perf_counter_ns()
        thread.join()
        lags.append(woke - returned[-1])
    lags.sort()
    p99 = lags[min(len(lags) - 1, int(len(lags) * 0.99))]
    row(
        f"wait_for: apply returns -> wait returns ({runs} runs, 1024x768)",
        f"median {us(statistics.median(lags))}, p99 {us(p99)}",
        "-",
        "a 60 fps frame is 16667 us",
    )
    screen = corvane.Screen(w, h)
    t = time.perf_counter()
    try:
        screen.wait_for(needle, timeout=0.5)
    except corvane.MatchTimeout:
        pass
    row(
        "wait_for that never matches, timeout 0.5 s",
        f"raised after {(time.perf_counter() - t) * 1000:.1f} ms",
        "-",
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=25)
    args = ap.parse_args()
    print("| case | corvane | peer | note |")
    print("|---|---|---|---|")
    bench_text(args.repeat)
    bench_reread(args.repeat)
    bench_needles(args.repeat)
    bench_find()
    bench_wait()


if __name__ == "__main__":
    main()
