"""corvane: exact, fast decoding of remote-console video frames to packed RGB."""

from ._tessel import decode_frame, decoder_version

__all__ = ["decode_frame", "decoder_version"]
