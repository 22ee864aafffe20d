"""Exporting a recording as a video or an animation, under the name it has always had:
the code is `corvane.recording.export`."""

from __future__ import annotations

from .recording.export import FORMATS, export, frame_times

__all__ = ["FORMATS", "export", "frame_times"]
