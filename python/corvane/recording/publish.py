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

import os
from pathlib import Path

from ._folder import ASSETS, NAMES, PublishError, write_folder
from .reader import Recording

__all__ = ["ASSETS", "NAMES", "PublishError", "publish"]


def publish(
    recording: Recording | str | os.PathLike[str],
    directory: str | os.PathLike[str],
    *,
    progress: bool | None = None,
) -> Path:
    """Writes the recording (a `Recording`, or the path of one) as a player
    folder at `directory` and returns its index.html. The folder must not
    exist, be empty, or be the recording's own folder without any of the names
    publish writes (`NAMES`); otherwise PublishError says why, and nothing is
    touched. Everything is made in a temporary folder beside it first, so an
    error leaves nothing behind.

    `progress`: None shows a bar on a terminal, as export does; True always,
    False never."""
    if isinstance(recording, Recording):
        return write_folder(recording, directory, progress=progress)
    with Recording(recording) as rec:
        return write_folder(rec, directory, progress=progress)
