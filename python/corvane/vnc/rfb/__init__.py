"""RFB (VNC), the server's side, without I/O: `events` (what client messages
mean), `pixels` (pixel formats), `auth` (VNC Authentication and the password
back-off), `encodings` (Raw, ZRLE, Tight and the pseudo-encodings) and
`connection` (the state machine that drives them)."""

from .auth import SECURITY_NONE, SECURITY_VNC_AUTH, Backoff, vnc_auth_response
from .connection import DEFAULT_MAX_CUT_TEXT, MAX_DIMENSION, Refused, RfbConnection, check_size
from .encodings import (
    DOT_CURSOR,
    ENC_COMPRESS_LEVEL_0,
    ENC_CURSOR,
    ENC_DESKTOP_SIZE,
    ENC_EXTENDED_DESKTOP_SIZE,
    ENC_RAW,
    ENC_TIGHT,
    ENC_ZRLE,
    ENCODING_NAMES,
)
from .events import AuthenticationFailed, Event, KeyEvent, PointerEvent, ProtocolError, Rect, UpdateRequest
from .pixels import SERVER_FORMAT, PixelFormat

__all__ = [
    "DEFAULT_MAX_CUT_TEXT",
    "DOT_CURSOR",
    "ENCODING_NAMES",
    "ENC_COMPRESS_LEVEL_0",
    "ENC_CURSOR",
    "ENC_DESKTOP_SIZE",
    "ENC_EXTENDED_DESKTOP_SIZE",
    "ENC_RAW",
    "ENC_TIGHT",
    "ENC_ZRLE",
    "MAX_DIMENSION",
    "SECURITY_NONE",
    "SECURITY_VNC_AUTH",
    "SERVER_FORMAT",
    "AuthenticationFailed",
    "Backoff",
    "Event",
    "KeyEvent",
    "PixelFormat",
    "PointerEvent",
    "ProtocolError",
    "Rect",
    "Refused",
    "RfbConnection",
    "UpdateRequest",
    "check_size",
    "vnc_auth_response",
]
