"""Native additions to the decoder. Use them through the `corvane` package."""

from collections.abc import Buffer
from typing import Literal, TypedDict

__all__ = [
    "decode_into",
    "encode_frame",
    "inspect_frame",
    "block_limit",
    "damage_rectangles",
    "tile_score",
    "kernels",
    "MIN_BLOCK_LIMIT",
    "MODES",
    "MACROBLOCK_SIZES",
]

MIN_BLOCK_LIMIT: int
"""The least block limit of any frame size (4096)."""

MODES: dict[int, str]
"""The header's mode words and their names: {0x01A6: "4:2:0", 0x01BC: "4:4:4"}."""

MACROBLOCK_SIZES: dict[str, tuple[int, int]]
"""Macroblock width and height in pixels by mode name: {"4:4:4": (8, 8), "4:2:0": (16, 16)}."""

def decode_into(codec_data: Buffer, width: int, height: int, out: Buffer) -> list[tuple[int, int, int, int]]:
    """Decode one frame onto the picture in `out`, in place.

    `out` is a writable C-contiguous buffer of exactly width * height * 3 bytes
    of packed RGB (a bytearray, a NumPy array of shape (height, width, 3), a
    memoryview of shared memory ...); codec_data is any C-contiguous buffer,
    also one in the memory of `out` (such a frame is decoded from a copy).
    Every pixel a block of the frame writes gets exactly the value
    `decode_frame` gives it; every other byte of `out` keeps its value.

    Returns the changed area as (x, y, w, h) rectangles in pixels, sorted by
    (y, x): [(0, 0, width, height)] when the frame writes every block, [] when
    it writes nothing inside the picture.

    On any error `out` is left unchanged and the exception is the one
    `decode_frame` raises for the same frame; TypeError for arguments of the
    wrong type (a bool is no size here) or a read-only `out`, ValueError when
    `out` has the wrong size, MemoryError naming the size it could not decode.
    The interpreter lock is released while the frame is decoded.
    """

def encode_frame(
    rgb: Buffer,
    width: int,
    height: int,
    *,
    subsampling: str = "4:4:4",
    table_set: int = 0,
    vq: bool = True,
    previous: Buffer | None = None,
) -> bytes:
    """Encode a picture of packed RGB as one frame, returned as bytes.

    `rgb` is any C-contiguous buffer of exactly width * height * 3 bytes
    (bytes, bytearray, a NumPy array of shape (height, width, 3) ...);
    ``decode_frame(frame, width, height)`` decodes the result.

    subsampling: "4:4:4" (8x8 macroblocks) or "4:2:0" (16x16, chroma averaged
    over 2x2). table_set: 0 or 2, the built-in quantisation set of the DCT
    blocks (2 is coarser and smaller). vq: in 4:4:4, write every 8x8 block of
    at most four colours as a VQ block, whose pixels are exact wherever the
    decoder can show the colour (text and flat UI areas); ignored in 4:2:0.

    previous: None, or the picture the receiver already shows (a buffer of
    the same size; an empty one is a wrong size, not None; it may share
    memory with rgb). Then only the macroblocks whose pixels differ from it are
    written (plus, in grids wider or taller than 256 macroblocks, the
    unchanged blocks needed to reach them); decoded over the picture decoded
    from the frame of `previous` (`decode_into`), it gives what the full frame
    gives. An unchanged picture gives a frame of no blocks.

    Raises TypeError for arguments of the wrong type (bool sizes included) and
    ValueError for a size
    of 0, a buffer of the wrong length, an unknown subsampling or table set,
    and sizes whose macroblocks exceed the decoder's block limit
    (`block_limit`; 4:4:4 sizes that are not multiples of 8 can). The interpreter lock is released while the frame is encoded.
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
    `decode_frame` raises, and a picture that `decode_frame` could not
    allocate raises MemoryError ("cannot allocate N bytes for a WxH
    picture") before any walk. The interpreter lock is released during the walk.
    """

def block_limit(width: int, height: int) -> int:
    """How many blocks a frame of width x height may hold before FRAME_END.

    The limit is max(MIN_BLOCK_LIMIT, width * height // 64); `decode_frame`
    reads one block more, then stops with the block-limit error. Exact for
    sizes of any magnitude. TypeError for sizes that are no integers (or
    bools), OverflowError for a negative size.
    """

def damage_rectangles(
    cells: Buffer, cells_wide: int, cell_size: int, width: int, height: int
) -> list[tuple[int, int, int, int]]:
    """The (x, y, w, h) rectangles covering the changed cells of a grid.

    `cells` is a C-contiguous buffer of one byte per cell, row-major, rows of
    `cells_wide` cells (nonzero = changed); cell (i, j) covers the square of
    `cell_size` pixels at (i * cell_size, j * cell_size). The rectangles are
    merged exactly as `decode_into` merges a frame's damage: within each row
    of cells, maximal runs of changed cells; a run with the same first and
    last cell as a rectangle that reached the row above extends it downward.
    They are clipped to the width x height picture and sorted by (y, x).

    ValueError when a size is 0, when len(cells) is no multiple of
    cells_wide, or when a cell of the grid lies wholly outside the picture.
    The interpreter lock is released during the merge.
    """

def tile_score(
    picture: Buffer,
    width: int,
    height: int,
    x: int,
    y: int,
    reference: Buffer,
    area_width: int,
    area_height: int,
    mask: Buffer | None,
    tile: int,
) -> float:
    """The score of the area_width x area_height area at (x, y) of a picture
    against a reference picture of the area's size, from its worst tile.

    `picture` is a C-contiguous buffer of width * height * 3 bytes of packed
    RGB, `reference` one of area_width * area_height * 3, `mask` None (every
    pixel counts) or a buffer of one byte per reference pixel, nonzero where
    the pixel counts. The area is cut into squares of `tile` pixels a side
    from its top-left (those of its last column and row cut by the area); a
    square's share is the sum of absolute differences over its counted
    pixels and three channels divided by (counted pixels * 765.0). The
    result is 1.0 minus the greatest share of a square that counts a pixel
    (1.0 when none does): exactly 1.0 for identical counted pixels, below it
    for any difference, computed in float64 from exact integer sums, so it is
    the value NumPy gives for the same sums, bit for bit.

    ValueError when a size or `tile` is 0, `tile` is above 65536, a buffer has
    the wrong length or the area reaches past the picture; TypeError for
    arguments of the wrong type (a bool is no size here). The interpreter
    lock is held for areas of fewer than 65536 pixels and released for
    larger ones.
    """

def kernels() -> dict[str, str]:
    """The kernel sets this process uses, by direction, for example
    {"decode": "avx512", "encode": "avx2"}."""
