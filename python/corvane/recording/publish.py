"""`publish`: a recording, given as itself or by its path, as a folder that plays in a
browser (what the folder holds: `corvane.recording._folder`)."""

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
