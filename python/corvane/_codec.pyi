"""Native additions to the decoder. Use them through the `corvane` package."""

from collections.abc import Buffer
from typing import Literal, TypedDict

__all__ = ["decode_into", "inspect_frame"]

def decode_into(codec_data: Buffer, width: int, height: int, out: Buffer) -> list[tuple[int, int, int, int]]:
    """Decode one frame onto the picture in `out`, in place.

    `out` is a writable C-contiguous buffer of exactly width * height * 3 bytes
    of packed RGB (a bytearray, a NumPy array of shape (height, width, 3), a
    memoryview of shared memory ...); codec_data is any C-contiguous buffer.
    Every pixel a block of the frame writes gets exactly the value
    `decode_frame` gives it; every other byte of `out` keeps its value.

    Returns the changed area as (x, y, w, h) rectangles in pixels, sorted by
    (y, x): [(0, 0, width, height)] when the frame writes every block, [] when
    it writes nothing inside the picture.

    On any error `out` is left unchanged and the exception is the one
    `decode_frame` raises for the same frame; TypeError for arguments of the
    wrong type or a read-only `out`, ValueError when `out` has the wrong size.
    The interpreter lock is released while the frame is decoded.
    """

class _FrameInspection(TypedDict):
    mode: Literal["4:2:0", "4:4:4"] | None
    blocks: dict[str, int]
    positioned: int
    end: Literal["FRAME_END", "BLOCK_LIMIT", "ERROR"]
    error: str | None
    bits_used: int
    bytes_used: int
    bytes_had: int

def inspect_frame(codec_data: Buffer, width: int, height: int) -> _FrameInspection:
    """Describe one frame without decoding a picture.

    The stream is walked exactly as `decode_frame` decodes it at width x
    height (the same blocks, block limit and errors), and nothing is drawn.
    Returns a dict:

    - mode: "4:2:0", "4:4:4", or None when the header names no mode;
    - blocks: the number of blocks of each block code, by name in code order
      (DCT, DCT_SECONDARY, VQ_ONE, VQ_TWO, VQ_FOUR, DCT_AT, DCT_SECONDARY_AT,
      VQ_ONE_AT, VQ_TWO_AT, VQ_FOUR_AT), zeros included;
    - positioned: how many of them carry an explicit position;
    - end: "FRAME_END", "BLOCK_LIMIT", or "ERROR" for any other error;
    - error: None after FRAME_END, else the text of the ValueError that
      `decode_frame` raises for this frame;
    - bits_used, bytes_used: the stream (after the 4-byte header) read up to
      where decoding stopped, the stopping code included; bytes_used is
      above bytes_had when the stream ran past its data into zero bits;
    - bytes_had: the frame's length less the header.

    codec_data is any C-contiguous buffer. TypeError and OverflowError for
    arguments as `decode_into`; a frame too large to address raises what
    `decode_frame` raises. The interpreter lock is released during the walk.
    """
