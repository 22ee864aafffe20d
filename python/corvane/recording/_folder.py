"""A recording as a folder that plays in a browser, from file:// or from any
static web host, with no server code.

    index.html  player.js  player.css   the page
    data.js                             what the page needs: duration, markers, thumbnails
    video.mp4                           H.264, a keyframe at least every 2 s, chapters
    chapters.vtt                        the markers, for other players
    thumbnails.vtt  thumbnails.jpg      a picture every 10 s (at most 200), 160 px wide

The VTT files serve players that read them; the page itself takes everything
from data.js, because browsers refuse <track> files and fetch() from file://.
"""

from __future__ import annotations

import json
import math
import os
import secrets
import shutil
from pathlib import Path
from typing import Any

from ._video import SLACK, export_source
from .player import Player

__all__ = ["ASSETS", "NAMES", "PublishError", "write_folder"]

#: The page's own files, copied as they are.
ASSETS = ("index.html", "player.js", "player.css")
#: Every name publish writes into the folder.
NAMES = (*ASSETS, "data.js", "video.mp4", "chapters.vtt", "thumbnails.vtt", "thumbnails.jpg")

_PLAYER = Path(__file__).resolve().parent / "player"

#: Thumbnails: one every THUMB_EVERY seconds, at most THUMB_MAX (spread evenly over
#: a longer recording), THUMB_WIDTH pixels wide, THUMB_COLUMNS to a row of the sprite.
THUMB_EVERY = 10.0
THUMB_MAX = 200
THUMB_WIDTH = 160
THUMB_COLUMNS = 10
#: Seconds between the video's keyframes at most: the browser seeks to a keyframe.
VIDEO_KEYFRAMES = 2.0
VIDEO_FPS = 30.0


class PublishError(ValueError):
    """A folder that publish refuses to write into; nothing was touched."""


def write_folder(rec: Any, directory: str | os.PathLike[str], *, progress: bool | None = None) -> Path:
    """Writes the open recording `rec` as a player folder at `directory` and
    returns its index.html. The folder must not exist, be empty, or be the
    recording's own folder without any of the names written (`NAMES`);
    otherwise PublishError says why, and nothing is touched. Everything is made
    in a temporary folder beside it first, so an error leaves nothing behind.

    `progress`: None shows a bar on a terminal, as export does; True always,
    False never."""
    target = Path(directory)
    _check_target(target, rec.path)
    target.parent.mkdir(parents=True, exist_ok=True)
    inside = target.is_dir()
    work = (target if inside else target.parent) / f".{target.name}.{secrets.token_hex(6)}.partial"
    work.mkdir()  # as the umask allows, so that a web server may read what is renamed into place
    try:
        _build(rec, work, progress)
        if inside:
            _link_into(work, target)
        else:
            os.rename(work, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return target / "index.html"


def _check_target(target: Path, source: Path) -> None:
    if not target.exists():
        if target.is_symlink():
            raise PublishError(f"{target} is a dangling symbolic link; name a folder")
        return
    if not target.is_dir():
        raise PublishError(f"{target} exists and is not a folder")
    entries = sorted(p.name for p in target.iterdir())
    if not entries:
        return
    if source.parent.exists() and os.path.samefile(target, source.parent):
        clash = sorted(set(entries) & set(NAMES))
        if clash:
            raise PublishError(
                f"{target} is the recording's own folder and already holds {', '.join(clash)}; "
                "publish into a new folder"
            )
        return
    raise PublishError(f"{target} exists and is not empty; publish into a new or empty folder")


def _link_into(work: Path, target: Path) -> None:
    """Moves the files into `target` without replacing any: a name that appeared
    meanwhile fails, and the files already moved are taken back out."""
    done: list[Path] = []
    try:
        for name in NAMES:
            dst = target / name
            os.link(work / name, dst)  # FileExistsError rather than replacing
            done.append(dst)
    except FileExistsError:
        for path in done:
            path.unlink(missing_ok=True)
        raise PublishError(f"{target / name} appeared while publishing; nothing was written") from None
    except BaseException:
        for path in done:
            path.unlink(missing_ok=True)
        raise


def _build(rec: Any, work: Path, progress: bool | None) -> None:
    duration = rec.duration
    markers = [(float(t), str(label)) for t, label in getattr(rec, "markers", ())]
    export_source(
        rec,
        work / "video.mp4",
        fps=VIDEO_FPS,
        progress=progress,
        keyframe_interval=VIDEO_KEYFRAMES,
    )
    thumbs = _thumbnails(rec, work / "thumbnails.jpg")
    (work / "thumbnails.vtt").write_text(_thumbnails_vtt(thumbs, duration), encoding="utf-8")
    (work / "chapters.vtt").write_text(_chapters_vtt(markers, duration), encoding="utf-8")
    data = {
        "duration": duration,
        "video": "video.mp4",
        "markers": [{"t": t, "label": label} for t, label in markers],
        "thumbnails": thumbs,
    }
    # JSON with every non-ASCII character escaped is a JavaScript expression
    # whatever the labels hold.
    (work / "data.js").write_text(
        "window.CORVANE_RECORDING = " + json.dumps(data, ensure_ascii=True, indent=1) + ";\n",
        encoding="ascii",
    )
    for name in ASSETS:
        shutil.copyfile(_PLAYER / name, work / name)


def thumbnail_times(duration: float) -> tuple[float, list[float]]:
    """(the seconds between thumbnails, the time of each): one every 10 s, or
    every duration / 200 s where that would make more than 200."""
    every = THUMB_EVERY if duration <= THUMB_EVERY * THUMB_MAX else duration / THUMB_MAX
    count = max(1, min(THUMB_MAX, math.ceil(duration / every - 1e-9)))
    return every, [i * every for i in range(count)]


def _thumbnails(rec: Any, out: Path) -> dict[str, Any]:
    from PIL import Image

    every, times = thumbnail_times(rec.duration)
    player = Player(rec, SLACK)
    first = player.screen
    width = THUMB_WIDTH
    height = max(1, round(THUMB_WIDTH * first.height / first.width))
    columns = min(THUMB_COLUMNS, len(times))
    rows = math.ceil(len(times) / columns)
    sprite = Image.new("RGB", (columns * width, rows * height))
    for i, t in enumerate(times):
        player.advance(t + SLACK)
        cell = player.screen.image().resize((width, height), Image.Resampling.LANCZOS)
        sprite.paste(cell, ((i % columns) * width, (i // columns) * height))
    sprite.save(out, "JPEG", quality=80)
    return {
        "src": out.name,
        "interval": every,
        "count": len(times),
        "columns": columns,
        "width": width,
        "height": height,
    }


def vtt_time(t: float) -> str:
    ms = round(t * 1000)
    h, ms = divmod(ms, 3_600_000)
    m, ms = divmod(ms, 60_000)
    s, ms = divmod(ms, 1000)
    return f"{h:02d}:{m:02d}:{s:02d}.{ms:03d}"


def _vtt_text(label: str) -> str:
    """A cue's text that shows as the label: markup escaped, on one line (a
    blank line would end the cue)."""
    text = label.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return " ".join(text.splitlines()) or " "


def _chapters_vtt(markers: list[tuple[float, str]], duration: float) -> str:
    lines = ["WEBVTT", ""]
    ends = [t for t, _ in markers[1:]] + [duration]
    for i, ((t, label), end) in enumerate(zip(markers, ends, strict=True), 1):
        lines += [str(i), f"{vtt_time(t)} --> {vtt_time(max(t, end))}", _vtt_text(label), ""]
    return "\n".join(lines)


def _thumbnails_vtt(thumbs: dict[str, Any], duration: float) -> str:
    lines = ["WEBVTT", ""]
    every, w, h, cols = thumbs["interval"], thumbs["width"], thumbs["height"], thumbs["columns"]
    for i in range(thumbs["count"]):
        start = i * every
        end = duration if i == thumbs["count"] - 1 else (i + 1) * every
        x, y = (i % cols) * w, (i // cols) * h
        lines += [
            f"{vtt_time(start)} --> {vtt_time(max(start, end))}",
            f"{thumbs['src']}#xywh={x},{y},{w},{h}",
            "",
        ]
    return "\n".join(lines)
