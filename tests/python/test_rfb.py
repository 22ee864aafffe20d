"""The RFB connection without sockets: handshakes, authentication, client
messages and what breaks them, and every encoder decoded back by the tests'
own decoder (rfbclient) in every kind of pixel format."""

import struct
import zlib

import pytest

np = pytest.importorskip("numpy")
rfb = pytest.importorskip("corvane.vnc.rfb")

import corvane  # noqa: E402
from rfbclient import RAW, TIGHT, ZRLE, Decoder, Format, Reader  # noqa: E402

CHALLENGE = bytes(range(16))
SERVER_INIT_FORMAT = Format().pack()


def connection(password=None, **kw):
    return rfb.RfbConnection(320, 200, password=password, random_bytes=lambda n: CHALLENGE[:n], **kw)


def established(version=b"RFB 003.008\n", password=None, **kw):
    conn = connection(password, **kw)
    conn.data_to_send()
    conn.receive_data(version)
    if version != b"RFB 003.003\n":
        conn.receive_data(b"\x02" if password else b"\x01")
    if password:
        conn.receive_data(rfb.vnc_auth_response(password, CHALLENGE))
    conn.receive_data(b"\x01")
    conn.data_to_send()
    assert conn.established
    return conn


@pytest.mark.parametrize("version", [b"RFB 003.003\n", b"RFB 003.007\n", b"RFB 003.008\n"])
@pytest.mark.parametrize("password", [None, b"secret"])
def test_handshake_bytes(version, password):
    if password:
        pytest.importorskip("cryptography")
    conn = connection(password)
    assert conn.data_to_send() == b"RFB 003.008\n"
    out = b""
    conn.receive_data(version)
    out += conn.data_to_send()
    kind = 2 if password else 1
    if version == b"RFB 003.003\n":
        expect = struct.pack(">I", kind)  # 3.3: the server picks the type
    else:
        expect = bytes((1, kind))  # one type offered: VNC Authentication only when there is a password
        conn.receive_data(bytes((kind,)))
        out += conn.data_to_send()
    if password:
        expect += CHALLENGE
        conn.receive_data(rfb.vnc_auth_response(password, CHALLENGE))
        out += conn.data_to_send()
    if password or version == b"RFB 003.008\n":
        expect += b"\0\0\0\0"  # SecurityResult: 3.3 and 3.7 send none for the type None
    assert out == expect
    assert not conn.established
    conn.receive_data(b"\x00")
    assert conn.established
    assert conn.data_to_send() == struct.pack(">HH", 320, 200) + SERVER_INIT_FORMAT + b"\0\0\0\x07corvane"


@pytest.mark.parametrize("split", [1, 3, 4, 5, 11])
def test_version_split_across_reads(split):
    conn = connection()
    conn.data_to_send()
    for i in range(0, 12, split):
        assert conn.receive_data(b"RFB 003.008\n"[i : i + split]) == []
    assert conn.version == (3, 8) and conn.data_to_send() == b"\x01\x01"


@pytest.mark.parametrize(
    "version, reply",
    [
        (b"RFB 003.008\n", b"\x00" + struct.pack(">I", 4) + b"wait"),  # no security types, a reason
        (b"RFB 003.007\n", b"\x00" + struct.pack(">I", 4) + b"wait"),
        (b"RFB 003.003\n", struct.pack(">II", 0, 4) + b"wait"),  # security type 0, a reason
    ],
)
def test_refused_before_security(version, reply):
    conn = rfb.RfbConnection(320, 200, password=b"pw", refuse="wait")
    conn.data_to_send()
    with pytest.raises(rfb.Refused, match="wait"):
        conn.receive_data(version)
    assert conn.data_to_send() == reply


def test_vnc_auth_key_has_bits_reversed():
    pytest.importorskip("cryptography")
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    from cryptography.hazmat.primitives.ciphers import Cipher, modes

    def des(key, data):
        e = Cipher(TripleDES(key * 3), modes.ECB()).encryptor()
        return e.update(data) + e.finalize()

    # "\x01" has its low bit set, so the DES key byte is 0x80; passwords are cut to 8 bytes.
    assert rfb.vnc_auth_response(b"\x01", CHALLENGE) == des(b"\x80" + bytes(7), CHALLENGE)
    assert rfb.vnc_auth_response(b"\x03\x10abcdefgh", CHALLENGE) == des(
        b"\xc0\x08\x86\x46\xc6\x26\xa6\x66", CHALLENGE
    )


@pytest.mark.parametrize(
    "version, reply",
    [
        (b"RFB 003.008\n", struct.pack(">II", 1, 14) + b"wrong password"),
        (b"RFB 003.007\n", struct.pack(">I", 1)),
        (b"RFB 003.003\n", struct.pack(">I", 1)),
    ],
)
def test_wrong_password(version, reply):
    pytest.importorskip("cryptography")
    conn = connection(b"secret")
    conn.data_to_send()
    conn.receive_data(version)
    if version != b"RFB 003.003\n":
        conn.receive_data(b"\x02")
    conn.data_to_send()
    with pytest.raises(rfb.ProtocolError, match="wrong password"):
        conn.receive_data(rfb.vnc_auth_response(b"secreT", CHALLENGE))
    assert conn.data_to_send() == reply


def pixel_format(bpp=32, depth=24, tc=1, maxes=(255, 255, 255), shifts=(16, 8, 0)):
    return b"\0\0\0\0" + struct.pack(">BBBBHHHBBBxxx", bpp, depth, 0, tc, *maxes, *shifts)


@pytest.mark.parametrize(
    "before, data, message",
    [
        ("version", b"GET / HTTP/1.1\r\n", "not an RFB client"),
        ("version", b"RFB 004.000\n", "unknown protocol version"),
        ("version", b"RFB 003.002\n", "unknown protocol version"),
        ("version", b"RFB 03.8\n\n\n\n", "unknown protocol version"),
        ("security", b"\x02", "security type 2 was not offered"),
        ("security", b"\x10", "security type 16 was not offered"),
        ("normal", pixel_format(bpp=24), "24 bits per pixel"),
        ("normal", pixel_format(tc=0), "colour-map"),
        ("normal", pixel_format(maxes=(100, 255, 255)), "red max 100"),
        (
            "normal",
            pixel_format(bpp=16, depth=16, shifts=(11, 5, 12), maxes=(31, 63, 31)),
            "blue max 31 at shift 12",
        ),
        ("normal", b"\x07", "unknown client message type 7"),
        ("normal", b"\x06\0\0\0" + struct.pack(">I", (1 << 20) + 1), "cut text of 1048577 bytes"),
        ("normal", b"\x06\0\0\0\xff\xff\xff\xf0", "cut text of 4294967280 bytes"),
        ("normal", b"\x02\0" + struct.pack(">H", 5000), "5000 encodings"),
        ("normal", b"\xfb\0\x01\0\x01\0\x20\0", "32 screens"),
    ],
)
def test_bad_input_raises(before, data, message):
    if before == "version":
        conn = connection()
    elif before == "security":
        conn = connection()
        conn.receive_data(b"RFB 003.008\n")
    else:
        conn = established()
    with pytest.raises(rfb.ProtocolError, match=message):
        conn.receive_data(data)


def test_messages_split_anywhere():
    conn = established()
    stream = (
        struct.pack(">BxH3i", 2, 3, ZRLE, -223, -250)  # SetEncodings: ZRLE, DesktopSize, zlib level 6
        + struct.pack(">BBHHHH", 3, 1, 10, 20, 30, 40)
        + struct.pack(">BBxxI", 4, 1, 0xFF0D)
        + struct.pack(">BBHH", 5, 5, 300, 199)
        + b"\x06\0\0\0"
        + struct.pack(">I", 1 << 20)
        + bytes(1 << 20)  # the largest cut text, read and dropped
        + struct.pack(">BBxxI", 4, 0, 0x61)
    )
    events = []
    for i in range(0, len(stream), 7):
        events += conn.receive_data(stream[i : i + 7])
    assert events == [
        rfb.UpdateRequest(True, 10, 20, 30, 40),
        rfb.KeyEvent(True, 0xFF0D),
        rfb.PointerEvent(5, 300, 199),
        rfb.KeyEvent(False, 0x61),
    ]
    assert conn.encoding == ZRLE and conn.can_resize()
    assert conn.data_to_send() == b""


@pytest.mark.parametrize("screens", [0, 1, 2])
def test_set_desktop_size_is_refused_with_the_current_layout(screens):
    conn = established()
    message = b"\xfb\0\x02\x80\x01\xe0" + bytes((screens, 0)) + bytes(16 * screens)
    # The message after it is read as one: the parser stays in step.
    assert conn.receive_data(message + struct.pack(">BBxxI", 4, 1, 0x61)) == [rfb.KeyEvent(True, 0x61)]
    reply = conn.data_to_send()
    # One ExtendedDesktopSize rectangle: reason 1 (the client asked), status 1 (prohibited), 320x200.
    assert reply[:16] == struct.pack(">BxHHHHHi", 0, 1, 1, 1, 320, 200, -308)
    assert reply[16:] == struct.pack(">BxxxIHHHHI", 1, 0, 0, 0, 320, 200, 0)


def test_resize_message_extended_desktop_size_bytes():
    conn = established()
    conn.receive_data(struct.pack(">BxH2i", 2, 2, -223, -308))
    # Server-initiated: x (reason) 0, y (status) 0; one screen of id 0 at (0, 0), flags 0.
    assert conn.resize_message(640, 480) == struct.pack(
        ">BxHHHHHi", 0, 1, 0, 0, 640, 480, -308
    ) + struct.pack(">BxxxIHHHHI", 1, 0, 0, 0, 640, 480, 0)


def test_resize_message_needs_a_pseudo_encoding():
    conn = established()
    with pytest.raises(rfb.ProtocolError, match="cannot follow a size change"):
        conn.resize_message(640, 480)
    conn.receive_data(struct.pack(">BxHi", 2, 1, -223))
    assert conn.resize_message(640, 480) == struct.pack(">BxHHHHHi", 0, 1, 0, 0, 640, 480, -223)
    assert (conn.width, conn.height) == (640, 480)


# -- encoders


def make_picture():
    """A 400x180 screen with areas of 1, 2, 3-4, 5-16, about 200 and thousands of colours."""
    screen = corvane.Screen(400, 180)
    pic = np.asarray(screen)
    rng = np.random.default_rng(7)
    pic[:, :] = (20, 40, 60)
    pic[:60, 80:160] = np.where(rng.random((60, 80, 1)) < 0.3, [250, 250, 250], [0, 0, 128])
    pic[60:120, 80:160] = rng.choice(
        np.array([[255, 0, 0], [0, 255, 0], [0, 0, 255], [9, 9, 9]], np.uint8), (60, 80)
    )
    pic[120:, 80:160] = rng.integers(0, 12, (60, 80, 1)) * np.array([20, 10, 5])
    pic[:90, 160:280] = rng.integers(0, 200, (90, 120, 1)) * np.array([1, 1, 1]) + np.array([0, 30, 50])
    pic[90:, 160:] = rng.integers(0, 256, (90, 240, 3))
    pic[:90, 280:] = np.arange(120, dtype=np.uint8)[None, :, None] * 2
    return screen


FORMATS = {
    "32 little-endian 0x00RRGGBB": Format(),
    "32 big-endian 0x00RRGGBB": Format(big_endian=True),
    "32 little-endian RGBX (noVNC)": Format(rshift=0, gshift=8, bshift=16),
    "32 big-endian, channels in the high bytes": Format(big_endian=True, rshift=24, gshift=16, bshift=8),
    "32 depth 32": Format(depth=32),
    "16 little-endian 565": Format(16, 16, False, 31, 63, 31, 11, 5, 0),
    "16 big-endian 555": Format(16, 15, True, 31, 31, 31, 10, 5, 0),
    "8 BGR233": Format(8, 8, False, 7, 7, 3, 0, 3, 6),
}


@pytest.fixture(scope="module")
def screen():
    return make_picture()


@pytest.mark.parametrize("encoding", [RAW, ZRLE, TIGHT], ids=["Raw", "ZRLE", "Tight"])
@pytest.mark.parametrize("fmt", list(FORMATS.values()), ids=list(FORMATS))
def test_encoder_round_trip(screen, encoding, fmt):
    conn = established()
    conn.receive_data(b"\0\0\0\0" + fmt.pack() + struct.pack(">BxH2i", 2, 2, encoding, RAW))
    pic = np.asarray(screen)
    decoder = Decoder(screen.width, screen.height, fmt)
    # A whole picture (more than one Tight piece and ZRLE tile), then pieces at odd places
    # through the same zlib streams.
    for rects in ([(0, 0, 400, 180)], [(37, 21, 101, 77), (390, 170, 10, 10), (0, 100, 400, 1)]):
        message = conn.update_message(
            [(r, pic[r[1] : r[1] + r[3], r[0] : r[0] + r[2]].copy()) for r in rects]
        )
        r = Reader(message)
        assert r.unpack("B") == (0,)
        decoder.update(r)
        assert r.pos == len(message)
    assert decoder.encodings_seen == {encoding}
    expected = fmt.expected(pic)
    np.testing.assert_array_equal(decoder.values & fmt.mask, expected)
    if fmt.rmax == fmt.gmax == fmt.bmax == 255:
        assert fmt.to_rgb(decoder.values).tobytes() == screen.tobytes()


def test_raw_sets_the_padding_bits():
    # noVNC 1.3 shows the padding byte of 32-bit Raw pixels as alpha.
    fmt = rfb.PixelFormat(32, 24, False, True, 255, 255, 255, 0, 8, 16)
    assert fmt.pixels(np.array([[[1, 2, 3]]], np.uint8)) == b"\x01\x02\x03\xff"


@pytest.mark.parametrize(
    "encodings, level",
    [
        ([ZRLE], 6),  # none asked for: zlib's default
        ([ZRLE, -256], 0),
        ([ZRLE, -256 + 1], 1),
        ([ZRLE, -256 + 9], 9),
        ([ZRLE, -256 + 9, -256 + 2], 9),  # the first one counts
        ([ZRLE, -256 + 10], 6),  # outside -256 .. -247: not a level
    ],
)
def test_compression_level_comes_from_the_client(encodings, level):
    pic = np.asarray(make_picture())[:64, :128]
    conn = established()
    conn.receive_data(struct.pack(f">BxH{len(encodings)}i", 2, len(encodings), *encodings))
    message = conn.update_message([((0, 0, 128, 64), pic.copy())])
    data = message[4 + 12 + 4 :]
    tiles = zlib.decompressobj().decompress(data)
    # The zlib stream is the one that level gives for these tiles (and the levels differ here).
    outs = {}
    for lv in (0, 1, 6, 9):
        z = zlib.compressobj(lv)
        outs[lv] = z.compress(tiles) + z.flush(zlib.Z_SYNC_FLUSH)
    assert len(set(outs.values())) == 4
    assert data == outs[level]


@pytest.mark.parametrize(
    "n, encoded",
    [
        (0, b"\x00"),
        (127, b"\x7f"),
        (128, b"\x80\x01"),
        (16383, b"\xff\x7f"),
        (16384, b"\x80\x80\x01"),
        (4194303, b"\xff\xff\xff"),  # the longest Tight data
    ],
)
def test_tight_compact_length(n, encoded):
    from corvane.vnc.rfb.encodings import compact_length

    assert compact_length(n) == encoded


def test_tight_rectangles_are_at_most_2048_wide():
    conn = established()
    conn.receive_data(struct.pack(">BxH1i", 2, 1, TIGHT))
    rng = np.random.default_rng(1)
    pic = rng.integers(0, 256, (3, 4100, 3), np.uint8)
    message = conn.update_message([((0, 0, 4100, 3), pic)])
    decoder = Decoder(4100, 3)
    r = Reader(message)
    r.unpack("B")
    decoder.update(r)
    assert [(x, w) for x, _, w, _ in decoder.rects] == [(0, 2048), (2048, 2048), (4096, 4)]
    assert Format().to_rgb(decoder.values).tobytes() == pic.tobytes()


def test_a_flood_of_requests_is_a_few_events():
    conn = established()
    full = struct.pack(">BBHHHH", 3, 0, 0, 0, 320, 200)
    events = conn.receive_data(
        struct.pack(">BBHHHH", 3, 1, 10, 10, 5, 5) * 3
        + struct.pack(">BBHHHH", 3, 1, 100, 50, 20, 10)
        + full * 5000
        + struct.pack(">BBxxI", 4, 1, 0x61)
        + full * 2
    )
    assert events == [
        rfb.UpdateRequest(True, 10, 10, 110, 50),  # the union of the incremental ones
        rfb.UpdateRequest(False, 0, 0, 320, 200),
        rfb.KeyEvent(True, 0x61),  # in its place among them
        rfb.UpdateRequest(False, 0, 0, 320, 200),
    ]
