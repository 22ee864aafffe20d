"""Needles, Text needles, waits driven by damage, and searching recordings."""

import json
import threading
import time

import numpy as np
import pytest

import corvane
from corvane import ConsoleFont, MatchTimeout, Needle, Text
from corvane.console import NeedleError

W, H = 640, 400
WHITE, BLUE = (255, 255, 255), (0, 0, 170)
LINES = ["BIOS Setup Utility", "", "  Boot order:", "  1. Network", "  2. Disk user alice", "", "F10 save"]
AREA = (0, 64, 200, 50)  # "Boot order" down to the user name


def draw(lines=LINES, **kw):
    return ConsoleFont.default().draw(lines, fg=WHITE, bg=BLUE, size=(W, H), **kw)


def roundtrip(pic, **encode):
    frame = corvane.encode_frame(pic, W, H, **encode)
    return np.frombuffer(corvane.decode_frame(frame, W, H), np.uint8).reshape(H, W, 3)


def changed_word():
    lines = list(LINES)
    lines[4] = "  2. Disk user alicf"
    return draw(lines)


def test_scores_are_honest_and_thresholds_hold():
    pic = draw()
    needle = Needle(pic, [AREA])
    assert needle.match(pic).score == 1.0
    one = pic.copy()
    one[70, 10, 2] ^= 1  # one channel of one pixel, by one level
    assert 0.99 < needle.best(one).score < 1.0
    assert needle.match(roundtrip(pic, vq=False)) is not None  # lossy DCT everywhere
    assert needle.match(changed_word()) is None  # one letter of a name
    assert needle.best(changed_word()).score < 0.96


def test_found_anywhere_within_the_margin_and_not_beyond():
    pic = draw()
    needle = Needle(pic, [AREA], margin=50)
    for dy, dx in [(0, 0), (7, 13), (-50, 50), (50, 0)]:
        moved = draw(origin=(0, 0)) if (dy, dx) == (0, 0) else np.roll(pic, (dy, dx), axis=(0, 1))
        m = needle.match(moved)
        assert (m.x, m.y, m.score) == (AREA[0] + dx, AREA[1] + dy, 1.0)
    assert needle.match(np.roll(pic, 51, axis=0)) is None


def test_exclude_areas_do_not_count():
    pic = draw()
    needle = Needle(
        pic,
        [
            {"xpos": 0, "ypos": 64, "width": 200, "height": 50, "type": "match"},
            {"xpos": 0, "ypos": 96, "width": 80, "height": 16, "type": "exclude"},
        ],
    )
    clock = pic.copy()
    clock[96:112, 0:80] = 255 - clock[96:112, 0:80]
    assert needle.match(clock).score == 1.0
    assert needle.match(changed_word()) is None


def model_score(shown, ref, keep, x, y):
    """1 - the worst 16x16 tile's share of 765 per counted pixel, tile by tile in NumPy."""
    h, w = ref.shape[:2]
    d = np.abs(shown[y : y + h, x : x + w].astype(np.int64) - ref).sum(axis=2) * keep
    worst = 0.0
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            n = keep[ty : ty + 16, tx : tx + 16].sum()
            if n:
                worst = max(worst, d[ty : ty + 16, tx : tx + 16].sum() / (n * 765.0))
    return 1.0 - worst


def noise(h, w, seed):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


@pytest.mark.parametrize(
    ("size", "area", "excludes", "change"),
    [
        ((400, 640), (0, 64, 200, 50), [], "none"),  # identical: exactly 1.0
        ((400, 640), (0, 64, 200, 50), [], "pixel"),  # one level of one channel
        ((61, 83), (5, 3, 37, 23), [], "noise"),  # no side a multiple of 16
        ((61, 83), (46, 38, 37, 23), [], "noise"),  # at the bottom-right corner
        ((61, 83), (0, 0, 83, 61), [], "noise"),  # the whole picture
        ((61, 83), (82, 60, 1, 1), [], "pixel"),
        ((61, 83), (5, 3, 37, 23), [(9, 3, 5, 7), (5, 19, 16, 16)], "noise"),  # cut tiles, an empty one
        ((61, 83), (5, 3, 37, 23), [(9, 3, 5, 7)], "corner"),  # only in a tile the exclude area cuts
        ((61, 83), (5, 3, 37, 23), [(9, 3, 5, 7)], "excluded"),  # changes only where nothing counts
        ((61, 83), (5, 3, 37, 23), [(0, 0, 83, 61)], "noise"),  # nothing counts at all
        ((256, 320), (10, 2, 300, 250), [(40, 40, 100, 3)], "noise"),  # large enough to run unlocked
    ],
)
def test_the_score_is_the_tile_model_exactly(size, area, excludes, change):
    h, w = size
    pic = noise(h, w, 1)
    needle = Needle(
        pic,
        [
            area,
            *(
                {"xpos": ex, "ypos": ey, "width": ew, "height": eh, "type": "exclude"}
                for ex, ey, ew, eh in excludes
            ),
        ],
    )
    keep = np.ones((h, w), np.int64)
    for ex, ey, ew, eh in excludes:
        keep[ey : ey + eh, ex : ex + ew] = 0
    x, y, aw, ah = area
    shown = pic.copy()
    if change == "pixel":
        shown[y + ah - 1, x + aw - 1, 2] ^= 1
    elif change == "corner":
        shown[y, x] ^= 0x55
    elif change == "noise":
        shown = np.where(noise(h, w, 2) < 40, noise(h, w, 3), pic).astype(np.uint8)
    elif change == "excluded":
        shown[keep == 0] = 255 - shown[keep == 0]
    ref, kept = pic[y : y + ah, x : x + aw], keep[y : y + ah, x : x + aw]
    want = model_score(shown, ref, kept, x, y)
    assert needle.best(shown).score == want
    # A picture that is a view of a larger one scores the same.
    wider = np.zeros((h, w + 5, 3), np.uint8)
    wider[:, :w] = shown
    assert needle.best(wider[:, :w]).score == want
    if change in ("none", "excluded") or not kept.any():
        assert want == 1.0
    else:
        assert want < 1.0


def test_a_search_scores_its_places_as_the_model_does():
    pic = noise(120, 160, 4)
    needle = Needle(
        pic,
        [(30, 40, 45, 21), {"xpos": 40, "ypos": 45, "width": 9, "height": 4, "type": "exclude"}],
        margin=8,
        threshold=0.5,
    )
    shown = np.roll(pic, (3, -5), axis=(0, 1))
    shown[48:52, 35:44] = 0  # under the exclude area, once moved
    keep = np.ones((21, 45), np.int64)
    keep[5:9, 10:19] = 0
    m = needle.best(shown)
    assert (m.x, m.y) == (25, 43)
    assert m.score == model_score(shown, pic[40:61, 30:75], keep, 25, 43) == 1.0
    shown[50, 30] ^= 7
    assert needle.best(shown).score == model_score(shown, pic[40:61, 30:75], keep, 25, 43) < 1.0


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({"picture": bytes(10)}, ValueError, "'picture': 10 bytes are no 8x6 picture"),
        ({"reference": bytes(3)}, ValueError, "'reference': 3 bytes are no 4x2 picture"),
        ({"mask": bytes(7)}, ValueError, "'mask': 7 bytes are not one for each pixel of a 4x2 area"),
        ({"x": 5}, ValueError, "a 4x2 area at \\(5, 1\\) reaches past the 8x6 picture"),
        ({"y": 5}, ValueError, "reaches past"),
        ({"x": 2**64 - 1}, ValueError, "reaches past"),
        ({"width": 2**62, "height": 4}, ValueError, "bytes are no"),
        ({"tile": 0}, ValueError, "'tile': must be positive"),
        ({"tile": 65537}, ValueError, "'tile': must be at most 65536"),
        ({"area_width": 0}, ValueError, "'area_width': must be positive"),
        ({"width": True}, TypeError, "'width': must be an integer, not bool"),
        ({"x": -1}, OverflowError, "negative"),
        ({"picture": "pixels"}, TypeError, "'picture': a bytes-like object is required"),
        ({"mask": np.ones((4, 4), np.uint8)[:, ::2]}, TypeError, "'mask': a C-contiguous buffer"),
    ],
)
def test_tile_score_checks_its_arguments(change, error, message):
    from corvane import _codec

    args = {
        "picture": bytes(8 * 6 * 3),
        "width": 8,
        "height": 6,
        "x": 1,
        "y": 1,
        "reference": bytes(4 * 2 * 3),
        "area_width": 4,
        "area_height": 2,
        "mask": None,
        "tile": 16,
    }
    assert _codec.tile_score(**args) == 1.0
    # Every channel of every pixel as far off as it can be, in one tile larger than the area.
    assert _codec.tile_score(**(args | {"picture": b"\xff" * (8 * 6 * 3), "tile": 65536})) == 0.0
    with pytest.raises(error, match=message):
        _codec.tile_score(**(args | change))


def test_save_and_load_keep_the_needle_file_unchanged(tmp_path):
    doc = {
        "tags": ["boot", "menu"],
        "area": [
            {"xpos": 0, "ypos": 64, "width": 200, "height": 50, "type": "match", "match": 95, "margin": 20},
            {"xpos": 120, "ypos": 64, "width": 80, "height": 16, "type": "exclude"},
        ],
        "properties": ["workaround"],
    }
    from PIL import Image

    Image.fromarray(draw()).save(tmp_path / "boot.png")
    (tmp_path / "boot.json").write_text(json.dumps(doc))
    needle = Needle.load(tmp_path / "boot.json")
    assert (
        needle.tags == ("boot", "menu") and needle.areas[0].threshold == 0.95 and needle.areas[0].margin == 20
    )
    needle.save(tmp_path / "copy.json")
    assert json.loads((tmp_path / "copy.json").read_text()) == doc
    assert (np.asarray(Image.open(tmp_path / "copy.png")) == draw()).all()


@pytest.mark.parametrize(
    ("doc", "png_size", "problem"),
    [
        ('{"tags": []}', (W, H), "no 'area' list"),
        ("{not json", (W, H), "not JSON"),
        ('{"area": [{"xpos": 0, "ypos": 0, "width": 10}]}', (W, H), "area 0 lacks height"),
        ('{"area": [{"xpos": -1, "ypos": 0, "width": 10, "height": 10}]}', (W, H), "negative place"),
        (
            '{"area": [{"xpos": 600, "ypos": 0, "width": 100, "height": 10}]}',
            (W, H),
            r"does not fit .* is 640x400",
        ),
        (
            '{"area": [{"xpos": 0, "ypos": 0, "width": 100, "height": 100}]}',
            (64, 32),
            r"does not fit .* is 64x32",
        ),
        (
            '{"area": [{"xpos": 0, "ypos": 0, "width": 1, "height": 1, "type": "ocrx"}]}',
            (W, H),
            "type 'ocrx'",
        ),
        ('{"area": [{"xpos": 0, "ypos": 0, "width": 8, "height": 8}]}', None, "does not exist"),
    ],
    ids=[
        "no-area",
        "not-json",
        "missing-key",
        "negative",
        "off-picture",
        "png-smaller",
        "bad-type",
        "no-png",
    ],
)
def test_bad_needle_files_name_the_file_and_problem(tmp_path, doc, png_size, problem):
    from PIL import Image

    if png_size:
        Image.new("RGB", png_size).save(tmp_path / "n.png")
    (tmp_path / "n.json").write_text(doc)
    with pytest.raises(NeedleError, match=f"{tmp_path / 'n.json'}: .*{problem}"):
        Needle.load(tmp_path / "n.json")


def test_pictures_and_regions_that_do_not_fit_fail_at_once():
    needle = Needle(draw(), [AREA])
    with pytest.raises(ValueError, match=r"a 320x200 picture, but the needle .* is 640x400"):
        needle.match(np.zeros((200, 320, 3), np.uint8))
    screen = corvane.Screen(320, 200)
    for call in (
        lambda: screen.wait_for(needle, timeout=5),
        lambda: screen.wait_for(Text("x", region=(300, 0, 40, 16)), timeout=5),
        lambda: screen.wait_change(region=(0, 190, 10, 20), timeout=5),
        lambda: screen.wait_still(1, ignore=[(-1, 0, 5, 5)], timeout=5),
    ):
        t = time.monotonic()
        with pytest.raises(ValueError):
            call()
        assert time.monotonic() - t < 1


def test_text_needle_matches_the_hit_cell_at_any_size():
    pic = roundtrip(draw(), subsampling="4:2:0")
    m = Text(r"user (\w+)").match(pic)
    assert (m.x, m.y, m.text, m.score) == (10 * 8, 4 * 16, "user alice", 1.0)
    small = np.ascontiguousarray(pic[:120, :320])
    assert Text("Disk", region=(0, 64, 320, 16)).match(small).x == 5 * 8
    assert Text("alicf").match(pic) is None


def frames_of(*pictures):
    out, previous = [], None
    for pic in pictures:
        out.append(corvane.encode_frame(pic, W, H, previous=previous))
        previous = pic
    return out


def apply_later(screen, frames, delay=0.05):
    """Apply frames from another thread, returning when each apply returned."""
    returned = []

    def run():
        for f in frames:
            time.sleep(delay)
            screen.apply(f)
            returned.append(time.monotonic())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, returned


def test_wait_for_returns_after_the_frame_that_matches():
    blank = np.zeros((H, W, 3), np.uint8)
    blank[:] = BLUE
    other = draw(["Loading..."])
    screen = corvane.Screen(W, H)
    screen.apply(corvane.encode_frame(blank, W, H))
    thread, returned = apply_later(screen, frames_of(blank, other, draw())[1:])
    try:
        index, m = screen.wait_for_any([Text("Network"), Needle(draw(), [AREA])], timeout=5)
        woke = time.monotonic()
    finally:
        thread.join(5)
    assert index == 0 and m.text == "Network"
    assert len(returned) == 2 and returned[-1] <= woke < returned[-1] + 0.5
    assert screen.wait_for(Needle(draw(), [AREA]), timeout=0).score == 1.0  # already there


def test_a_wait_that_never_matches_raises_at_its_timeout():
    screen = corvane.Screen(W, H)
    screen.apply(corvane.encode_frame(draw(), W, H))
    needle = Needle(changed_word(), [AREA], tags=("login", "alicf"))
    thread, _ = apply_later(screen, frames_of(draw(), draw(["BIOS Setup Utility"]))[1:], delay=0.02)
    t = time.monotonic()
    with pytest.raises(MatchTimeout) as info:
        screen.wait_for(needle, timeout=0.3)
    took = time.monotonic() - t
    thread.join(5)
    assert 0.3 <= took < 0.3 + 0.5  # at its timeout, not long after
    e = info.value
    assert isinstance(e, TimeoutError) and e.best is not None and e.best.score < 0.96
    assert str(e) == f"no match within 0.3 s: needle [login, alicf]: best score {e.best.score!r} at (0, 64)"
    assert e.picture.shape == (H, W, 3)
    with pytest.raises(MatchTimeout, match=r"text /nowhere/: not seen"):
        screen.wait_for(Text("nowhere"), timeout=0.05)


def test_wait_change_and_wait_still_ignore_what_they_are_told_to():
    base = draw()
    blink = base.copy()
    blink[96:112, 0:8] = 255  # a cursor cell at row 6, column 0
    moved = changed_word()
    screen = corvane.Screen(W, H)
    screen.apply(corvane.encode_frame(base, W, H))
    frames = frames_of(*[base, blink] * 20)[1:]  # blinking for 1.2 s
    thread, _ = apply_later(screen, frames, delay=0.03)
    try:
        t = time.monotonic()
        screen.wait_still(0.2, ignore=[(0, 96, 8, 16)], timeout=2)
        assert 0.2 <= time.monotonic() - t < 0.2 + 0.5  # the blinking never counted
        with pytest.raises(MatchTimeout, match=r"was not still for 0\.1 s"):
            screen.wait_still(0.1, timeout=0.2)
    finally:
        thread.join(5)
    thread, _ = apply_later(screen, frames_of(base, moved)[1:])
    try:
        rects = screen.wait_change(region=(0, 64, 320, 32), timeout=2)
    finally:
        thread.join(5)
    assert rects and all(64 <= y and y + h <= 96 for _, y, _, h in rects)
    with pytest.raises(MatchTimeout, match="nothing changed"):
        screen.wait_change(timeout=0.05)


def test_recording_find_reports_where_the_needle_starts_to_match(tmp_path):
    pytest.importorskip("zstandard")
    pictures = [draw(["Loading..."]), draw(), draw(), changed_word(), draw()]
    path = tmp_path / "boot.cvr"
    with corvane.RecordingWriter(path, W, H) as rec:
        for i, frame in enumerate(frames_of(*pictures)):
            rec.write(frame, t=i * 1.0)
    needle = Needle(draw(), [AREA])
    with corvane.Recording(path) as recording:
        assert [(t, m.score) for t, m in recording.find(needle)] == [(1.0, 1.0), (4.0, 1.0)]
        assert [t for t, _ in recording.find(needle, start=1.5)] == [1.5, 4.0]
        assert [t for t, _ in recording.find(needle, end=3.5)] == [1.0]
        assert [(t, m.text) for t, m in recording.find(Text("alicf"))] == [(3.0, "alicf")]
        with pytest.raises(ValueError, match="is 320x200; the recording shows only 640x400"):
            recording.find(Needle(np.zeros((200, 320, 3), np.uint8), [(0, 0, 8, 8)]))


def test_console_names_without_numpy_name_the_extra(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "numpy", None)
    with pytest.raises(
        ModuleNotFoundError, match=r"corvane.read_text needs NumPy: pip install 'corvane\[console\]'"
    ):
        corvane.__getattr__("read_text")
