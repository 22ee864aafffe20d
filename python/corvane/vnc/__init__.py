"""The live view: a `Screen` served to VNC clients over RFB and to browsers
over a WebSocket (``pip install 'corvane[serve]'``).

`rfb`, `http` and `websocket` are the protocols without I/O, `damage` the
region each client has not seen yet, `session` one client in asyncio, and
`server` the asyncio shell, `VncServer`.
"""

from __future__ import annotations

from .._extras import require

for _module in ("numpy", "h11", "wsproto"):
    require(_module, "the live view", extra="serve")

from .rfb import KeyEvent, PointerEvent  # noqa: E402
from .server import VncServer, is_loopback, parse_address, password_from  # noqa: E402

__all__ = ["KeyEvent", "PointerEvent", "VncServer", "is_loopback", "parse_address", "password_from"]
