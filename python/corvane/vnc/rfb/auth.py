"""VNC Authentication: the DES answer to a challenge, and the back-off that
keeps an address from guessing the password."""

from __future__ import annotations

import time
from collections import OrderedDict
from collections.abc import Callable

__all__ = ["SECURITY_NONE", "SECURITY_VNC_AUTH", "Backoff", "vnc_auth_response"]

SECURITY_NONE = 1
SECURITY_VNC_AUTH = 2


def vnc_auth_response(password: bytes, challenge: bytes) -> bytes:
    """The answer to a VNC Authentication challenge: DES in ECB mode under the
    password (cut or zero-padded to 8 bytes, the bits of each byte reversed)."""
    key = bytes(int(f"{b:08b}"[::-1], 2) for b in password[:8].ljust(8, b"\0"))
    return _des_ecb(key, challenge)


def _des_ecb(key: bytes, data: bytes) -> bytes:
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES  # type: ignore[import-not-found]
        from cryptography.hazmat.primitives.ciphers import Cipher, modes  # type: ignore[import-not-found]
    except ImportError:
        try:
            from Crypto.Cipher import DES  # type: ignore[import-not-found]  # pycryptodome
        except ImportError:
            raise ModuleNotFoundError(
                "VNC Authentication needs DES from cryptography or pycryptodome: pip install 'corvane[serve]'",
                name="cryptography",
            ) from None
        return DES.new(key, DES.MODE_ECB).encrypt(data)
    enc = Cipher(TripleDES(key * 3), modes.ECB()).encryptor()  # three equal keys make TripleDES plain DES
    return enc.update(data) + enc.finalize()


class Backoff:
    """Wrong passwords per address: after `tries` failures an address is
    refused for `first` seconds, and each failure after that (once the
    refusal has ended) refuses it for twice as long as the last time, up to
    `longest`. A right password forgets the address. At most `size`
    addresses are remembered (the least recently failed go first), so the
    table is bounded whatever a crowd of addresses does."""

    def __init__(
        self,
        tries: int = 5,
        first: float = 10.0,
        longest: float = 3600.0,
        size: int = 4096,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.tries, self.first, self.longest, self.size = tries, first, longest, size
        self._clock = clock
        # address -> [failures, refused until, length of the last refusal]
        self._table: OrderedDict[str, list[float]] = OrderedDict()

    def refused_for(self, address: str) -> float:
        """Seconds for which `address` is still refused (0 when it is not)."""
        entry = self._table.get(address)
        if entry is None:
            return 0.0
        return max(0.0, entry[1] - self._clock())

    def failed(self, address: str) -> float:
        """Count a wrong password; returns the length of the refusal it starts, or 0."""
        entry = self._table.pop(address, None) or [0, 0.0, 0.0]
        self._table[address] = entry
        while len(self._table) > self.size:
            self._table.popitem(last=False)
        entry[0] += 1
        if entry[0] < self.tries:
            return 0.0
        length = min(self.longest, entry[2] * 2 if entry[2] else self.first)
        entry[1], entry[2] = self._clock() + length, length
        return length

    def succeeded(self, address: str) -> None:
        self._table.pop(address, None)
