"""The live view: a `Screen` served to VNC clients over RFB and to browsers
over a WebSocket (``pip install 'corvane[serve]'``).

`rfb`, `http` and `websocket` are the protocols without I/O, `damage` the
region each client has not seen yet, `session` one client in asyncio, and
`server` the asyncio shell, `VncServer`.
"""

from __future__ import annotations

import importlib

# module -> distribution, for the message of a missing one
_NEEDS = {"numpy": "NumPy", "h11": "h11", "wsproto": "wsproto"}

for _module, _dist in _NEEDS.items():
    try:
        importlib.import_module(_module)
    except ModuleNotFoundError as _e:
        if _e.name != _module:
            raise
        raise ModuleNotFoundError(
            f"the live view needs {_dist}: pip install 'corvane[serve]'", name=_module
        ) from None

from .rfb import KeyEvent, PointerEvent  # noqa: E402
from .server import VncServer, is_loopback, parse_address, password_from  # noqa: E402

__all__ = ["KeyEvent", "PointerEvent", "VncServer", "is_loopback", "parse_address", "password_from"]
