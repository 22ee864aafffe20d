"""Writers for the compressed frame format, used by tests, benchmarks and the
sample-frame script.

The stream after the four-byte header is a sequence of little-endian 32-bit
words, each consumed from its most significant bit down. `BitWriter` collects
bits in that order and packs them into such words.
"""

from __future__ import annotations

MODE_420 = 0x01A6
MODE_444 = 0x01BC


class BitWriter:
    """Collects bits most significant first and packs them into little-endian
    32-bit words, zero-padding the last word."""

    def __init__(self) -> None:
        self._acc = 0
        self._nbits = 0

    def write(self, value: int, nbits: int) -> None:
        """Append the low `nbits` bits of `value`, most significant first."""
        if nbits < 0 or value < 0 or value >> nbits:
            raise ValueError(f"{value} does not fit in {nbits} bits")
        self._acc = (self._acc << nbits) | value
        self._nbits += nbits

    def write_bits(self, bits: str) -> None:
        """Append a string of '0'/'1' characters (spaces are ignored)."""
        bits = bits.replace(" ", "")
        if bits:
            self.write(int(bits, 2), len(bits))

    @property
    def bit_length(self) -> int:
        return self._nbits

    def getvalue(self) -> bytes:
        """The stream so far as little-endian 32-bit words, padded with zero bits."""
        pad = -self._nbits % 32
        total = (self._acc << pad).to_bytes((self._nbits + pad) // 8, "big")
        return b"".join(total[i : i + 4][::-1] for i in range(0, len(total), 4))


def header(mode: int) -> bytes:
    """The four-byte frame header: two bytes that are not read, then the mode word."""
    return bytes([0, 0, mode >> 8, mode & 0xFF])
