"""corvane: exact, fast decoding of remote-console video frames to packed RGB.

The decoder itself is `decode_frame` (from the native module `corvane._tessel`);
`decode_into` (from `corvane._codec`) decodes a frame onto an existing picture
in place and returns the area it changed; `encode_frame` (also from
`corvane._codec`) encodes a packed RGB picture as a frame, and `inspect_frame`
describes what a frame holds without decoding a picture.
`decode_image` and `decode_array` wrap its result in a Pillow image or a NumPy
array; each imports its library only when it is called, so neither is needed
to use the rest. `sample_frame` returns one of the frames that ship with the
package.

`Screen` is the picture a viewer keeps: it applies frame after frame in place
and says which rectangles each one changed.

`RecordingWriter` keeps what a console showed in a file, and `Recording`
reads it back, seeks in it (`screen_at`) and exports it as a video or an
animation; they need the `record` extra (zstandard, crc32c, and PyAV and
Pillow for export), imported only when they are used.

`read_text` reads the text a console shows exactly, with a `ConsoleFont`;
`Needle` and `Text` are what a test waits for (`Screen.wait_for`, which
raises `MatchTimeout`), `Match` where it was found and `TextGrid` the text
read (``pip install 'corvane[console]'``; imported on first use).

`VncServer` serves a Screen to VNC clients and browsers (``pip install
'corvane[serve]'``; imported on first use).
"""

from __future__ import annotations

from importlib import metadata as _metadata
from importlib import resources as _resources
from typing import TYPE_CHECKING

from ._codec import decode_into, encode_frame, inspect_frame, kernels
from ._extras import require as _require
from ._tessel import decode_frame, decoder_version
from .recording import CorruptRecordError, LostSpanError, Recording, RecordingError, RecordingWriter
from .screen import Screen

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from PIL import Image

    from .console import ConsoleFont as ConsoleFont
    from .console import Match as Match
    from .console import MatchTimeout as MatchTimeout
    from .console import Needle as Needle
    from .console import Text as Text
    from .console import TextGrid as TextGrid
    from .console import read_text as read_text
    from .vnc import VncServer as VncServer

__all__ = [
    "SAMPLE_MODES",
    "CorruptRecordError",
    "LostSpanError",
    "Recording",
    "RecordingError",
    "RecordingWriter",
    "Screen",
    "__version__",
    "decode_array",
    "decode_frame",
    "decode_image",
    "decode_into",
    "decoder_version",
    "encode_frame",
    "inspect_frame",
    "kernels",
    "sample_frame",
]

try:
    __version__: str = _metadata.version("corvane")
except _metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

#: Subsampling modes of the bundled sample frames, the names `sample_frame` takes.
SAMPLE_MODES: tuple[str, ...] = ("4:4:4", "4:2:0")

_SAMPLE_SIZE = (1024, 768)


def decode_image(codec_data: bytes, width: int, height: int) -> Image.Image:
    """Decode one frame into a Pillow image of mode "RGB" and size (width, height).

    Takes the same arguments and raises the same exceptions as `decode_frame`.
    Needs Pillow (``pip install 'corvane[image]'``; without it the call raises
    ModuleNotFoundError saying so), which cannot hold a picture wider or taller
    than 2**31 - 1.
    """
    _require("PIL", "decode_image")
    from PIL import Image

    rgb = decode_frame(codec_data, width, height)
    return Image.frombytes("RGB", (width, height), rgb)


def decode_array(codec_data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    """Decode one frame into a NumPy array of shape (height, width, 3), dtype uint8.

    Takes the same arguments and raises the same exceptions as `decode_frame`.
    The array is a read-only view of the decoded bytes (no copy); call
    ``.copy()`` on it for a writable one. Needs NumPy (``pip install
    'corvane[array]'``; without it the call raises ModuleNotFoundError saying so).
    """
    _require("numpy", "decode_array")
    import numpy as np

    rgb = decode_frame(codec_data, width, height)
    return np.frombuffer(rgb, dtype=np.uint8).reshape(height, width, 3)


def sample_frame(mode: str = "4:4:4") -> tuple[bytes, int, int]:
    """One of the frames that ship with corvane, as (codec_data, width, height).

    Each is a 1024x768 remote-console desktop (a window of text, flat panels,
    a console and a wallpaper) in the given subsampling mode, "4:4:4" or
    "4:2:0", made by `encode_frame`: the 4:4:4 one of DCT and VQ blocks, the
    4:2:0 one of DCT blocks::

        rgb = corvane.decode_frame(*corvane.sample_frame("4:2:0"))
    """
    if mode not in SAMPLE_MODES:
        raise ValueError(f"no sample frame in mode {mode!r}; the modes are {', '.join(SAMPLE_MODES)}")
    name = "desktop-{}.frame".format(mode.replace(":", ""))
    data = _resources.files(__name__).joinpath("samples", name).read_bytes()
    return data, *_SAMPLE_SIZE


# Console testing needs NumPy; its names are imported on first use.
_CONSOLE = ("ConsoleFont", "Match", "MatchTimeout", "Needle", "Text", "TextGrid", "read_text")


def __getattr__(name: str) -> object:
    if name in _CONSOLE:
        _require("numpy", f"corvane.{name}", "console")
        from . import console

        return getattr(console, name)
    if name == "VncServer":  # needs the serve extra, so it is imported only when asked for
        from .vnc import VncServer

        return VncServer
    raise AttributeError(f"module 'corvane' has no attribute {name!r}")
