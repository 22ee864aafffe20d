"""What a client's messages mean, as values: the events `RfbConnection.receive_data`
returns, the one rectangle type of the live view, and the protocol's error."""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

__all__ = [
    "AuthenticationFailed",
    "Event",
    "KeyEvent",
    "PointerEvent",
    "ProtocolError",
    "Rect",
    "UpdateRequest",
]


class Rect(NamedTuple):
    """An area of the screen in pixels: left, top, width, height."""

    x: int
    y: int
    w: int
    h: int


class ProtocolError(Exception):
    """The client broke the protocol; the text says how, in one line."""


class AuthenticationFailed(ProtocolError):
    """The client's answer to the VNC Authentication challenge was wrong."""


@dataclass(frozen=True)
class KeyEvent:
    """A key pressed (`down`) or released, as an X keysym."""

    down: bool
    keysym: int


@dataclass(frozen=True)
class PointerEvent:
    """The pointer at (x, y) with the mask of buttons held (bit 0 the left)."""

    buttons: int
    x: int
    y: int


@dataclass(frozen=True)
class UpdateRequest:
    """FramebufferUpdateRequest: the client wants the area (x, y, w, h), only
    what changed if `incremental`, otherwise all of it.

    Requests of the same kind that arrive together are given as one, for the
    union of their areas (see `merge`)."""

    incremental: bool
    x: int
    y: int
    w: int
    h: int

    @property
    def area(self) -> Rect:
        return Rect(self.x, self.y, self.w, self.h)

    def merge(self, other: UpdateRequest) -> UpdateRequest:
        """One request for the bounding box of both areas, incremental only if
        both are."""
        x0, y0 = min(self.x, other.x), min(self.y, other.y)
        x1 = max(self.x + self.w, other.x + other.w)
        y1 = max(self.y + self.h, other.y + other.h)
        return UpdateRequest(self.incremental and other.incremental, x0, y0, x1 - x0, y1 - y0)


Event = UpdateRequest | KeyEvent | PointerEvent
