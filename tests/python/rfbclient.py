"""A small RFB client for the tests, written from the protocol's rules and
sharing no code with corvane's server: it decodes Raw, ZRLE (every
subencoding) and Tight (fill, copy and palette filters with zlib) into pixel
values, and DesktopSize changes, so that what a server sends can be compared
with the picture it serves. `WebSocket` carries it over the web port the way
a browser does (masked binary frames), also written from the protocol's rules.

Every socket here has a timeout: a server that stops answering fails the
test that waits for it instead of hanging it.
"""

from __future__ import annotations

import os
import socket
import struct
import zlib
from dataclasses import dataclass

import numpy as np

RAW, TIGHT, ZRLE = 0, 7, 16
DESKTOP_SIZE, EXTENDED_DESKTOP_SIZE, CURSOR = -223, -308, -239


@dataclass(frozen=True)
class Format:
    bpp: int = 32
    depth: int = 24
    big_endian: bool = False
    rmax: int = 255
    gmax: int = 255
    bmax: int = 255
    rshift: int = 16
    gshift: int = 8
    bshift: int = 0

    def pack(self) -> bytes:
        return struct.pack(
            ">BBBBHHHBBBxxx",
            self.bpp,
            self.depth,
            self.big_endian,
            1,
            self.rmax,
            self.gmax,
            self.bmax,
            self.rshift,
            self.gshift,
            self.bshift,
        )

    @property
    def mask(self) -> int:
        return (self.rmax << self.rshift) | (self.gmax << self.gshift) | (self.bmax << self.bshift)

    def expected(self, rgb: np.ndarray) -> np.ndarray:
        """The values a picture's pixels must arrive as: round(c * max / 255)
        per channel, by the plain formula."""
        c = rgb.astype(np.int64)
        out = np.zeros(rgb.shape[:2], np.int64)
        for i, (m, s) in enumerate(
            ((self.rmax, self.rshift), (self.gmax, self.gshift), (self.bmax, self.bshift))
        ):
            out |= ((c[..., i] * m + 127) // 255) << s
        return out

    def to_rgb(self, values: np.ndarray) -> np.ndarray:
        """Back to 8-bit RGB, exact for 8-bit channels."""
        chans = [
            (values >> s) & m
            for m, s in ((self.rmax, self.rshift), (self.gmax, self.gshift), (self.bmax, self.bshift))
        ]
        return np.stack(chans, axis=-1).astype(np.uint8)

    def cpixel_size(self) -> tuple[int, int | None]:
        """ZRLE's CPIXEL: its size and, when 3, which byte of the PIXEL it leaves out."""
        if self.bpp == 32 and self.depth <= 24:
            if self.mask < 1 << 24:
                return 3, (0 if self.big_endian else 3)
            if self.mask & 0xFF == 0:
                return 3, (3 if self.big_endian else 0)
        return self.bpp // 8, None

    def tight_rgb(self) -> bool:
        return self.bpp == 32 and self.depth == 24 and self.rmax == self.gmax == self.bmax == 255


class Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise EOFError(f"wanted {n} bytes at {self.pos} of {len(self.data)}")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt: str) -> tuple:
        s = struct.Struct(">" + fmt)
        return s.unpack(self.take(s.size))


class Decoder:
    """Keeps a client's picture (pixel values) and zlib streams."""

    def __init__(self, width: int, height: int, fmt: Format = Format()) -> None:
        self.fmt = fmt
        self.values = np.zeros((height, width), np.int64)
        self.zrle = zlib.decompressobj()
        self.tight = [zlib.decompressobj() for _ in range(4)]
        self.encodings_seen: set[int] = set()
        self.rects: list[tuple[int, int, int, int]] = []  # those of the last update
        self.cursor: tuple[np.ndarray, np.ndarray, tuple[int, int]] | None = None

    def pixels(self, raw: bytes, n: int, size: int | None = None, drop: int | None = None) -> np.ndarray:
        size = size or self.fmt.bpp // 8
        b = np.frombuffer(raw, np.uint8).reshape(n, size)
        if drop is not None:
            b = np.insert(b, drop, 0, axis=1)
        b = b.astype(np.int64)
        k = b.shape[1]
        out = np.zeros(n, np.int64)
        for i in range(k):
            out |= b[:, i] << (8 * (k - 1 - i) if self.fmt.big_endian else 8 * i)
        return out

    def update(self, r: Reader) -> int:
        """Decode one FramebufferUpdate (its type byte already read); returns the rectangle count."""
        (count,) = r.unpack("xH")
        self.rects = []
        for _ in range(count):
            x, y, w, h, enc = r.unpack("HHHHi")
            self.encodings_seen.add(enc)
            self.rects.append((x, y, w, h))
            if enc == DESKTOP_SIZE:
                self.values = np.zeros((h, w), np.int64)
            elif enc == EXTENDED_DESKTOP_SIZE:
                (screens,) = r.unpack("Bxxx")
                r.take(16 * screens)
                if x == 0:
                    self.values = np.zeros((h, w), np.int64)
            elif enc == CURSOR:
                pixels = self.pixels(r.take(w * h * (self.fmt.bpp // 8)), w * h).reshape(h, w)
                row = (w + 7) // 8
                mask = np.unpackbits(np.frombuffer(r.take(row * h), np.uint8).reshape(h, row), axis=1)[:, :w]
                self.cursor = (pixels, mask.astype(bool), (x, y))
            elif enc == RAW:
                px = self.fmt.bpp // 8
                self.values[y : y + h, x : x + w] = self.pixels(r.take(w * h * px), w * h).reshape(h, w)
            elif enc == ZRLE:
                (length,) = r.unpack("I")
                self._zrle(Reader(self.zrle.decompress(r.take(length))), x, y, w, h)
            elif enc == TIGHT:
                self._tight(r, x, y, w, h)
            else:
                raise ValueError(f"unexpected encoding {enc}")
        return count

    def _zrle(self, z: Reader, x0: int, y0: int, w: int, h: int) -> None:
        size, drop = self.fmt.cpixel_size()
        for ty in range(y0, y0 + h, 64):
            for tx in range(x0, x0 + w, 64):
                tw, th = min(64, x0 + w - tx), min(64, y0 + h - ty)
                (sub,) = z.unpack("B")
                n = tw * th
                if sub == 0:
                    tile = self.pixels(z.take(n * size), n, size, drop)
                elif sub == 1:
                    tile = np.repeat(self.pixels(z.take(size), 1, size, drop), n)
                elif 2 <= sub <= 16:
                    pal = self.pixels(z.take(sub * size), sub, size, drop)
                    bits = 1 if sub == 2 else 2 if sub <= 4 else 4
                    row = (tw * bits + 7) // 8
                    packed = np.frombuffer(z.take(row * th), np.uint8).reshape(th, row)
                    # Rows padded to whole bytes, leftmost pixel in the high bits.
                    unpacked = np.unpackbits(packed, axis=1).reshape(th, row * 8 // bits, bits)
                    idx = np.zeros((th, row * 8 // bits), np.int64)
                    for b in range(bits):
                        idx = (idx << 1) | unpacked[:, :, b]
                    tile = pal[idx[:, :tw].reshape(-1)]
                elif sub == 128 or sub >= 130:
                    pal = (
                        self.pixels(z.take((sub - 128) * size), sub - 128, size, drop) if sub >= 130 else None
                    )
                    out: list[int] = []
                    while len(out) < n:
                        if pal is None:
                            value, run = int(self.pixels(z.take(size), 1, size, drop)[0]), None
                        else:
                            (i,) = z.unpack("B")
                            value, run = int(pal[i & 0x7F]), (1 if i < 128 else None)
                        if run is None:
                            run = 1
                            while True:
                                (b,) = z.unpack("B")
                                run += b
                                if b != 255:
                                    break
                        out.extend([value] * run)
                    tile = np.array(out, np.int64)
                else:
                    raise ValueError(f"ZRLE subencoding {sub}")
                self.values[ty : ty + th, tx : tx + tw] = tile.reshape(th, tw)

    def _tpixels(self, raw: bytes, n: int) -> np.ndarray:
        if self.fmt.tight_rgb():
            rgb = np.frombuffer(raw, np.uint8).reshape(n, 3).astype(np.int64)
            f = self.fmt
            return (rgb[:, 0] << f.rshift) | (rgb[:, 1] << f.gshift) | (rgb[:, 2] << f.bshift)
        return self.pixels(raw, n)

    def _tight_data(self, r: Reader, stream: int, size: int) -> bytes:
        if size < 12:
            return r.take(size)
        length, shift = 0, 0
        for _ in range(3):
            (b,) = r.unpack("B")
            length |= (b & (0x7F if shift < 14 else 0xFF)) << shift
            shift += 7
            if not b & 0x80:
                break
        data = self.tight[stream].decompress(r.take(length))
        assert len(data) == size, (len(data), size)
        return data

    def _tight(self, r: Reader, x: int, y: int, w: int, h: int) -> None:
        (ctl,) = r.unpack("B")
        for i in range(4):
            if ctl >> i & 1:
                self.tight[i] = zlib.decompressobj()
        kind = ctl >> 4
        tsize = 3 if self.fmt.tight_rgb() else self.fmt.bpp // 8
        n = w * h
        if kind == 8:
            self.values[y : y + h, x : x + w] = self._tpixels(r.take(tsize), 1)[0]
            return
        if kind & 8:
            raise ValueError(f"Tight compression {kind} (only fill and basic are lossless)")
        stream = kind & 3
        filt = r.unpack("B")[0] if kind & 4 else 0
        if filt == 0:
            vals = self._tpixels(self._tight_data(r, stream, n * tsize), n)
        elif filt == 1:
            (count,) = r.unpack("B")
            pal = self._tpixels(r.take((count + 1) * tsize), count + 1)
            if count + 1 == 2:
                row = (w + 7) // 8
                data = np.frombuffer(self._tight_data(r, stream, row * h), np.uint8).reshape(h, row)
                idx = np.unpackbits(data, axis=1)[:, :w]
            else:
                idx = np.frombuffer(self._tight_data(r, stream, n), np.uint8)
            vals = pal[idx.reshape(-1)]
        else:
            raise ValueError(f"Tight filter {filt}")
        self.values[y : y + h, x : x + w] = vals.reshape(h, w)


def ws_frame(
    opcode: int, payload: bytes, *, fin: bool = True, mask: bytes | None = None, rsv: int = 0
) -> bytes:
    """One client frame: masked (unless mask=b""), with the shortest length form."""
    mask = os.urandom(4) if mask is None else mask
    n = len(payload)
    if n < 126:
        length = bytes((n,))
    elif n < 1 << 16:
        length = bytes((126,)) + struct.pack(">H", n)
    else:
        length = bytes((127,)) + struct.pack(">Q", n)
    head = bytes(((0x80 if fin else 0) | rsv | opcode, length[0] | (0x80 if mask else 0))) + length[1:]
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if mask else payload
    return head + mask + body


def ws_upgrade_request(path: str = "/websockify", origin: str | None = None, extra: str = "") -> bytes:
    lines = [
        f"GET {path} HTTP/1.1",
        "Host: 127.0.0.1",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Protocol: binary",
    ]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


class WebSocket:
    """A socket-like byte stream over a WebSocket: `sendall` sends masked
    binary frames, `recv` gives the payloads of the server's data frames.
    `frames` keeps every frame the server sent, as (opcode, payload)."""

    def __init__(self, host: str, port: int, timeout: float = 5.0) -> None:
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.sendall(ws_upgrade_request())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise EOFError("closed during the upgrade")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101 "):
            raise ConnectionError(head.split(b"\r\n")[0].decode())
        self._raw = bytearray()
        self._data = bytearray()
        self.frames: list[tuple[int, bytes]] = []

    def sendall(self, data: bytes) -> None:
        self.sock.sendall(ws_frame(2, data))

    def settimeout(self, t: float | None) -> None:
        self.sock.settimeout(t)

    def _read(self, n: int) -> bytes:
        while len(self._raw) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("server closed the connection")
            self._raw += chunk
        out = bytes(self._raw[:n])
        del self._raw[:n]
        return out

    def next_frame(self) -> tuple[int, bytes, bool]:
        """The server's next frame: (opcode, payload, fin); server frames are never masked."""
        b0, b1 = self._read(2)
        assert not b1 & 0x80, "a masked frame from the server"
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._read(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._read(8))
        payload = self._read(n)
        self.frames.append((b0 & 0x0F, payload))
        return b0 & 0x0F, payload, bool(b0 & 0x80)

    def recv(self, n: int) -> bytes:
        while not self._data:
            opcode, payload, _ = self.next_frame()
            if opcode == 8:
                return b""
            if opcode in (0, 2):
                self._data += payload
        out = bytes(self._data[:n])
        del self._data[:n]
        return out

    def close(self) -> None:
        self.sock.close()


class Client:
    """A blocking RFB 3.8 client over a socket (or a `WebSocket` with
    websocket=True), for tests against a running server."""

    def __init__(
        self,
        host: str,
        port: int,
        *,
        password: bytes | None = None,
        timeout: float = 5.0,
        websocket: bool = False,
        source: str | None = None,
    ) -> None:
        if websocket:
            self.sock = WebSocket(host, port, timeout)
        else:
            self.sock = socket.create_connection(
                (host, port), timeout=timeout, source_address=(source, 0) if source else None
            )
        self.buf = bytearray()
        self.pos = 0
        try:
            self._handshake(password)
        except BaseException:
            self.sock.close()
            raise

    def _handshake(self, password: bytes | None) -> None:
        assert self.recv(12) == b"RFB 003.008\n"
        self.sock.sendall(b"RFB 003.008\n")
        (n,) = struct.unpack("B", self.recv(1))
        if n == 0:  # refused before any security type, with a reason
            (n,) = struct.unpack(">I", self.recv(4))
            raise PermissionError(self.recv(n).decode())
        types = self.recv(n)
        if password is None:
            assert 1 in types, types
            self.sock.sendall(b"\x01")
        else:
            assert types == b"\x02", types
            self.sock.sendall(b"\x02")
            from corvane.vnc.rfb import vnc_auth_response  # DES itself; the key rules are tested apart

            self.sock.sendall(vnc_auth_response(password, self.recv(16)))
        (result,) = struct.unpack(">I", self.recv(4))
        if result:
            (n,) = struct.unpack(">I", self.recv(4))
            raise PermissionError(self.recv(n).decode())
        self.sock.sendall(b"\x01")
        w, h = struct.unpack(">HH", self.recv(4))
        self.recv(16)
        (n,) = struct.unpack(">I", self.recv(4))
        self.name = self.recv(n).decode()
        self.decoder = Decoder(w, h)

    def recv(self, n: int) -> bytes:
        while len(self.buf) - self.pos < n:
            if self.pos:
                del self.buf[: self.pos]
                self.pos = 0
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk
        out = bytes(self.buf[self.pos : self.pos + n])
        self.pos += n
        return out

    def set_format(self, fmt: Format) -> None:
        self.sock.sendall(b"\0\0\0\0" + fmt.pack())
        self.decoder.fmt = fmt

    def set_encodings(self, *encodings: int) -> None:
        self.sock.sendall(struct.pack(f">BxH{len(encodings)}i", 2, len(encodings), *encodings))

    def request(self, incremental: bool = False) -> None:
        h, w = self.decoder.values.shape
        self.sock.sendall(struct.pack(">BBHHHH", 3, incremental, 0, 0, w, h))

    def receive_update(self) -> bytes:
        """Reads server messages up to and including one FramebufferUpdate, and
        returns that update's bytes after its type."""
        while True:
            (kind,) = struct.unpack("B", self.recv(1))
            if kind == 0:
                hdr = self.recv(3)
                count = struct.unpack(">xH", hdr)[0]
                return hdr + self._update_body(count)
            if kind == 2:
                continue
            raise ValueError(f"server message {kind}")

    def read_update(self) -> int:
        """Reads and decodes one FramebufferUpdate; returns its rectangle count."""
        return self.decoder.update(Reader(self.receive_update()))

    def _update_body(self, count: int) -> bytes:
        # Decoding needs the whole update; read it rectangle by rectangle by its lengths.
        parts = []
        for _ in range(count):
            head = self.recv(12)
            parts.append(head)
            _, _, w, h, enc = struct.unpack(">HHHHi", head)
            if enc == RAW:
                parts.append(self.recv(w * h * self.decoder.fmt.bpp // 8))
            elif enc == ZRLE:
                n = self.recv(4)
                parts.append(n + self.recv(struct.unpack(">I", n)[0]))
            elif enc == TIGHT:
                parts.append(self._tight_body(w, h))
            elif enc == CURSOR:
                parts.append(self.recv(w * h * self.decoder.fmt.bpp // 8 + (w + 7) // 8 * h))
            elif enc == EXTENDED_DESKTOP_SIZE:
                s = self.recv(4)
                parts.append(s + self.recv(16 * s[0]))
            elif enc != DESKTOP_SIZE:
                raise ValueError(f"encoding {enc}")
        return b"".join(parts)

    def _tight_body(self, w: int, h: int) -> bytes:
        fmt = self.decoder.fmt
        tsize = 3 if fmt.tight_rgb() else fmt.bpp // 8
        ctl = self.recv(1)
        kind = ctl[0] >> 4
        if kind == 8:
            return ctl + self.recv(tsize)
        out = ctl
        filt = 0
        if kind & 4:
            f = self.recv(1)
            out += f
            filt = f[0]
        size = w * h * tsize
        if filt == 1:
            c = self.recv(1)
            out += c + self.recv((c[0] + 1) * tsize)
            size = ((w + 7) // 8) * h if c[0] == 1 else w * h
        if size < 12:
            return out + self.recv(size)
        length, shift = 0, 0
        for _ in range(3):
            b = self.recv(1)
            out += b
            length |= (b[0] & (0x7F if shift < 14 else 0xFF)) << shift
            shift += 7
            if not b[0] & 0x80:
                break
        return out + self.recv(length)

    def close(self) -> None:
        self.sock.close()
