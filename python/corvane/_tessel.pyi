"""The native decoder. Use it through the `corvane` package."""

__all__ = ["decoder_version", "decode_frame"]

def decoder_version() -> str:
    """The decoder's name and version, "corvane._tessel 1.0.1"."""

def decode_frame(codec_data: bytes, width: int, height: int) -> bytes:
    """Decode one compressed frame into packed RGB.

    Returns height * width * 3 bytes: rows top to bottom, pixels left to right,
    red, green, blue per pixel, no row padding; pixels that no block of the
    frame writes are black. Arguments may be given by position or keyword;
    codec_data must be a bytes object (or of a subclass of bytes; bytearray
    and memoryview are refused) and the sizes integers from 0 to 2**64 - 1.

    Raises ValueError with the decoder's message for a frame that is not
    valid, TypeError for arguments of the wrong type, OverflowError for sizes
    out of range, and MemoryError when the picture cannot be allocated.
    """
