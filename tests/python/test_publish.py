"""The player folder: refusals that touch nothing, and the page played from
file:// in headless Chromium (world), with the video read back by PyAV."""

from __future__ import annotations

import math
import shutil
import urllib.parse

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
np = pytest.importorskip("numpy")

import corvane  # noqa: E402
from corvane.recording._folder import thumbnail_times  # noqa: E402
from corvane.recording.publish import NAMES, PublishError, publish  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
W, H = 160, 120
SECONDS = 95  # ten thumbnails, the last one for 90 s to the end
HOSTILE = 'boot <b>menu</b><img src=x onerror="window.pwned=1">'
MARKERS = [(5.0, HOSTILE), (30.5, "login"), (75.0, "done & dusted")]


def picture(i: int) -> np.ndarray:
    """Second i: a grey level of its own and a white bar as wide as i % 20 blocks."""
    img = np.full((H, W, 3), (i * 37) % 256, np.uint8)
    img[:, : 8 * (i % 20)] = 255
    return img


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("publish") / "console.cvr"
    with corvane.RecordingWriter(path, W, H) as w:
        for i in range(SECONDS):
            w.write(corvane.encode_frame(picture(i).tobytes(), W, H), t=float(i))
            for t, label in MARKERS:
                if i < t <= i + 1 and t < SECONDS - 1:
                    w.mark(label, t=t)
        w.write(corvane.encode_frame(picture(SECONDS).tobytes(), W, H), t=float(SECONDS))
    return path


def listing(folder):
    return sorted((p.relative_to(folder), p.read_bytes() if p.is_file() else None) for p in folder.rglob("*"))


@pytest.mark.parametrize(
    "case, message",
    [
        ("not empty", "exists and is not empty"),
        ("own folder with a clash", "own folder and already holds index.html"),
        ("a file", "is not a folder"),
    ],
)
def test_publish_refuses_and_touches_nothing(tmp_path, case, message):
    rec = tmp_path / "console.cvr"
    with corvane.RecordingWriter(rec, 16, 16) as w:
        w.write(corvane.encode_frame(bytes(16 * 16 * 3), 16, 16), t=0)
    target = {"not empty": tmp_path / "site", "own folder with a clash": tmp_path, "a file": tmp_path / "f"}[
        case
    ]
    if case == "not empty":
        target.mkdir()
        (target / "notes.txt").write_text("mine")
    elif case == "own folder with a clash":
        (tmp_path / "index.html").write_text("mine")
    else:
        target.write_text("mine")
    before = listing(tmp_path)
    with pytest.raises(PublishError, match=message):
        publish(rec, target, progress=False)
    assert listing(tmp_path) == before


def test_thumbnail_times():
    assert thumbnail_times(0.0) == (10.0, [0.0])
    assert thumbnail_times(95.0)[1] == [10.0 * i for i in range(10)]
    assert thumbnail_times(100.0)[1][-1] == 90.0  # no cell that starts at the very end
    every, times = thumbnail_times(3 * 3600.0)
    assert len(times) == 200 and every == 54.0


# -- the page, in a browser


@pytest.fixture(scope="module")
def site(recording, tmp_path_factory):
    out = tmp_path_factory.mktemp("site") / "player"
    index = publish(recording, out, progress=False)
    assert sorted(p.name for p in out.iterdir()) == sorted(NAMES)
    return index


@pytest.fixture(scope="module")
def browser():
    from playwright import sync_api

    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM)
        yield b
        b.close()


class Page:
    """A page of the player with what its console said."""

    def __init__(self, browser, index, fragment=""):
        self.page = browser.new_page()
        self.errors = []
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.goto(index.as_uri() + fragment)
        self.page.wait_for_function("document.getElementById('video').readyState >= 1", timeout=10_000)

    def video(self, prop):
        return self.page.evaluate(f"document.getElementById('video').{prop}")

    def wait_time(self, t):
        self.page.wait_for_function(
            f"(v => !v.seeking && Math.abs(v.currentTime - {t}) < 0.02)(document.getElementById('video'))",
            timeout=5_000,
        )

    def close(self):
        try:
            assert self.errors == []
        finally:
            self.page.close()


@pytest.fixture
def page(browser, site):
    p = Page(browser, site)
    yield p
    p.close()


@pytest.mark.world
def test_video_and_chapters_read_back(recording, site):
    import av

    with corvane.Recording(recording) as rec:
        duration, markers = rec.duration, rec.markers
    assert markers == MARKERS
    with av.open(str(site.parent / "video.mp4")) as box:
        stream = box.streams.video[0]
        assert stream.codec_context.name == "h264"
        keys = [float(p.pts * p.time_base) for p in box.demux(stream) if p.is_keyframe]
        chapters = box.chapters()
    assert max(b - a for a, b in zip(keys, [*keys[1:], duration], strict=True)) <= 2.0 + 1e-6
    assert [c["metadata"]["title"] for c in chapters] == [label for _, label in MARKERS]
    assert [float(c["end"] * c["time_base"]) for c in chapters] == [30.5, 75.0, duration]
    vtt = (site.parent / "chapters.vtt").read_text()
    assert "00:00:30.500 --> 00:01:15.000\nlogin\n" in vtt
    assert "boot &lt;b&gt;menu&lt;/b&gt;&lt;img" in vtt
    cues = (site.parent / "thumbnails.vtt").read_text()
    assert "00:01:30.000 --> 00:01:35.000\nthumbnails.jpg#xywh=1440,0,160,120" in cues


@pytest.mark.world
def test_page_duration_markers_and_labels(recording, page):
    with corvane.Recording(recording) as rec:
        duration = rec.duration
    assert abs(page.video("duration") - duration) <= 1 / 30 + 1e-6
    labels = page.page.eval_on_selector_all(".marker-label", "els => els.map(e => e.textContent)")
    assert labels == [label for _, label in MARKERS]
    # The label with markup is text: no element came of it and its script never ran.
    assert page.page.eval_on_selector_all("#markers b, #markers img", "els => els.length") == 0
    assert page.page.evaluate("window.pwned") is None
    page.page.locator(".marker").nth(1).click()
    page.wait_time(30.5)
    page.page.locator(".marker-label").nth(2).click()
    page.wait_time(75.0)


@pytest.mark.world
@pytest.mark.parametrize(
    "fragment, t",
    [
        ("#t=75", 75.0),
        ("#t=1:15", 75.0),
        ("#t=0:01:15", 75.0),
        ("#t=12.5", 12.5),
        ("#marker=login", 30.5),
        ("#marker=" + urllib.parse.quote(HOSTILE), 5.0),
        ("#marker=nothing", 0.0),
        ("#t=1:2:3:4", 0.0),
    ],
)
def test_links_seek_on_load(browser, site, fragment, t):
    p = Page(browser, site, fragment)
    try:
        p.wait_time(t)
    finally:
        p.close()


@pytest.mark.world
def test_hover_thumbnail_is_the_sprite_cell_of_that_time(page, site):
    from PIL import Image

    sprite = np.asarray(Image.open(site.parent / "thumbnails.jpg").convert("RGB")).astype(int)
    box = page.page.locator("#timeline").bounding_box()
    for t in (42.0, 93.0, 3.0):
        page.page.mouse.move(box["x"] + box["width"] * t / SECONDS, box["y"] + box["height"] / 2)
        cell, position = page.page.eval_on_selector(
            "#thumb", "e => [Number(e.dataset.cell), getComputedStyle(e).backgroundPosition]"
        )
        assert cell == min(9, math.floor(t / 10))
        x, y = (cell % 10) * W, (cell // 10) * H
        assert position == f"{-x}px {-y}px"
        # The cell shows the picture at its start: its grey level, the bar as wide as its second.
        start = cell * 10
        want = picture(start).astype(int)
        got = sprite[y : y + H, x : x + W]
        assert np.abs(got - want).mean() < 8


@pytest.mark.world
def test_keyboard_and_speed(page):
    kb = page.page.keyboard
    kb.press("]")
    page.wait_time(5.0)
    kb.press("]")
    page.wait_time(30.5)
    kb.press("[")
    page.wait_time(5.0)
    kb.press("ArrowRight")
    page.wait_time(10.0)
    kb.press("ArrowLeft")
    kb.press("ArrowLeft")
    page.wait_time(0.0)
    kb.press("ArrowUp")
    assert page.video("playbackRate") == 1.25
    page.page.select_option("#speed", "4")
    assert page.video("playbackRate") == 4
    for _ in range(8):
        kb.press("ArrowDown")
    assert page.video("playbackRate") == 0.5
    kb.press(" ")
    page.page.wait_for_function("!document.getElementById('video').paused", timeout=5_000)
    kb.press(" ")
    page.page.wait_for_function("document.getElementById('video').paused", timeout=5_000)


def test_publish_command_refuses_a_folder_that_is_not_empty(tmp_path, capsys):
    from corvane.cli import main

    rec = tmp_path / "console.cvr"
    with corvane.RecordingWriter(rec, 16, 16) as w:
        w.write(corvane.encode_frame(bytes(16 * 16 * 3), 16, 16), t=0)
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("mine")
    assert main(["publish", str(rec), "-o", str(tmp_path / "site")]) == 1
    assert "exists and is not empty" in capsys.readouterr().err
    assert [p.name for p in (tmp_path / "site").iterdir()] == ["index.html"]


@pytest.mark.world
def test_publish_command_into_the_recordings_own_folder(recording, tmp_path, capsys):
    from corvane.cli import main

    own = tmp_path / "own"
    own.mkdir()
    rec = own / "console.cvr"
    shutil.copyfile(recording, rec)
    assert main(["publish", str(rec), "-o", str(own)]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"wrote {own}: 95.000 s, 3 markers; open {own / 'index.html'}")
    assert sorted(p.name for p in own.iterdir()) == sorted([*NAMES, "console.cvr"])
