"""Native additions to the decoder. Use them through the `corvane` package."""

from collections.abc import Buffer

__all__ = ["decode_into"]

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
