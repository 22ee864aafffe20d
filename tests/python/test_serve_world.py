"""The server against clients nobody here wrote: gvnccapture (gtk-vnc) and
vncdotool capture PNGs, noVNC and the package's own page draw into a canvas
in headless Chromium, and fifty clients watch frames applied at 30 a second.
Every picture is compared byte for byte with the Screen's. Servers listen on
127.0.0.1 only.

Needs (the world step installs them): Debian gvncviewer, novnc, chromium;
PyPI vncdotool and playwright (tests/world-requirements.txt)."""

import base64
import contextlib
import functools
import hashlib
import http.server
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("cryptography")
Image = pytest.importorskip("PIL.Image")

import corvane  # noqa: E402
from corvane.vnc import VncServer  # noqa: E402

pytestmark = pytest.mark.world

NOVNC = Path("/usr/share/novnc")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
PASSWORD = "pw-1234"


def free_port(first=5900, last=5999):
    """A free port on 127.0.0.1; gvnccapture names ports as 5900 + display."""
    for port in range(first, last + 1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {first}..{last}")


def desktop(w, h, seed=0):
    """A picture with text-like, flat and noisy parts, and frames that paint it:
    the whole, then an update of a few macroblocks."""
    data, sw, sh = corvane.sample_frame("4:4:4")
    base = corvane.decode_array(data, sw, sh)
    pic = np.zeros((h, w, 3), np.uint8)
    pic[: min(h, sh), : min(w, sw)] = base[:h, :w]
    rng = np.random.default_rng(seed)
    changed = pic.copy()
    changed[32:96, 48:160] = rng.integers(0, 256, (64, 112, 3))
    first = corvane.encode_frame(pic, w, h)
    update = corvane.encode_frame(changed, w, h, previous=pic)
    return [first, update]


def screen_after(frames, w, h):
    s = corvane.Screen(w, h)
    for f in frames:
        s.apply(f)
    return s.tobytes()


def png_rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB").tobytes(), im.size


@contextlib.contextmanager
def corvane_serve(tmp_path, frames, size, *extra, env=None):
    names = []
    for i, f in enumerate(frames):
        p = tmp_path / f"{i}.frame"
        p.write_bytes(f)
        names.append(str(p))
    port = free_port()
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane",
            "serve",
            *names,
            "--size",
            size,
            "--vnc",
            f"127.0.0.1:{port}",
            *extra,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, **(env or {})},
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("serving"), line + proc.stderr.read()
        yield port, proc
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=15)
        assert proc.returncode == 0, err


def gvnccapture(port, out, password=None, timeout=20):
    """gvnccapture asks for a password on its terminal, so it gets one."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        ["gvnccapture", f"127.0.0.1:{port - 5900}", str(out)],
        stdin=slave,
        stdout=slave,
        stderr=slave,
        start_new_session=True,
    )
    os.close(slave)
    said, answered = b"", False
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                said += chunk
                if b"Password:" in said and not answered:
                    assert password is not None, said
                    # It turns echo off after the prompt, flushing what was typed before.
                    echo_off = time.monotonic() + 2
                    while termios.tcgetattr(master)[3] & termios.ECHO and time.monotonic() < echo_off:
                        time.sleep(0.01)
                    time.sleep(0.05)
                    os.write(master, password.encode() + b"\n")
                    answered = True
                if not chunk and proc.poll() is not None:
                    break
            elif proc.poll() is not None:
                break
        if proc.poll() is None:
            raise AssertionError(f"gvnccapture did not finish within {timeout} s: {said!r}")
        assert proc.wait() == 0, said
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    return said


def vncdo(port, out, password=None):
    cmd = [str(Path(sys.executable).with_name("vncdo")), "-s", f"127.0.0.1::{port}"]
    if password is not None:
        cmd += ["-p", password]
    return subprocess.run([*cmd, "capture", str(out)], capture_output=True, text=True, timeout=30)


@pytest.mark.needs("gvnccapture", "vncdo")
@pytest.mark.parametrize("password", [None, PASSWORD], ids=["no password", "password"])
def test_vnc_clients_capture_the_picture(tmp_path, password):
    w, h = 1024, 768
    frames = desktop(w, h)
    expect = screen_after(frames, w, h)
    extra, env = [], {}
    if password:
        env = {"CORVANE_VNC_PASSWORD": password}
    with corvane_serve(tmp_path, frames, f"{w}x{h}", *extra, env=env) as (port, _):
        if password:
            # A client with the wrong password and one that sends garbage come first.
            assert vncdo(port, tmp_path / "x.png", "wrong").returncode != 0
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"\x00" * 64)
        gvnccapture(port, tmp_path / "gvnc.png", password)
        assert png_rgb(tmp_path / "gvnc.png") == (expect, (w, h))
        r = vncdo(port, tmp_path / "vncdo.png", password)
        assert r.returncode == 0, r.stderr
        assert png_rgb(tmp_path / "vncdo.png") == (expect, (w, h))


@pytest.mark.needs("gvnccapture", "vncdotool")
def test_vnc_clients_after_a_size_change(tmp_path):
    from vncdotool import api

    port = free_port()
    with VncServer(640, 480, vnc=("127.0.0.1", port), password=PASSWORD) as server:
        for f in desktop(640, 480):
            server.apply(f)
        client = api.connect(f"127.0.0.1::{port}", password=PASSWORD)  # stays connected through the change
        try:
            client.captureScreen(str(tmp_path / "before.png"))
            assert png_rgb(tmp_path / "before.png") == (server.screen.tobytes(), (640, 480))
            server.resize(800, 336)
            frames = desktop(800, 336, seed=1)
            for f in frames:
                server.apply(f)
            expect = (screen_after(frames, 800, 336), (800, 336))
            for _ in range(5):  # the first update may bring the new size alone
                client.captureScreen(str(tmp_path / "after.png"), incremental=True)
                if png_rgb(tmp_path / "after.png") == expect:
                    break
            assert png_rgb(tmp_path / "after.png") == expect
        finally:
            client.disconnect()
            api.shutdown()
        gvnccapture(port, tmp_path / "gvnc.png", PASSWORD)
        assert png_rgb(tmp_path / "gvnc.png") == expect


# -- browsers


@pytest.fixture(scope="module")
def browser():
    from playwright import sync_api

    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--disable-features=LocalNetworkAccessChecks"])
        yield b
        b.close()


CANVAS_RGB = """(selector) => {
    const c = document.querySelector(selector);
    if (!c || c.width < 2) return null;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const out = new Uint8Array(c.width * c.height * 3);
    for (let i = 0, j = 0; i < d.length; i += 4, j += 3) { out[j] = d[i]; out[j + 1] = d[i + 1]; out[j + 2] = d[i + 2]; }
    let s = "";
    for (let i = 0; i < out.length; i += 32768) s += String.fromCharCode.apply(null, out.subarray(i, i + 32768));
    return [c.width, c.height, btoa(s)];
}"""


def wait_for_canvas(page, selector, expect, size, timeout=15):
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = page.evaluate(CANVAS_RGB, selector)
        if got and (got[0], got[1]) == size and base64.b64decode(got[2]) == expect:
            return
        time.sleep(0.2)
    shown = None if got is None else (got[0], got[1])
    raise AssertionError(f"the canvas never showed the picture ({shown} against {size})")


@pytest.fixture(scope="module")
def novnc_files():
    assert (NOVNC / "vnc_lite.html").exists(), "Debian's novnc is not installed"
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(NOVNC))
    handler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.needs("playwright", "chromium", "novnc")
@pytest.mark.parametrize("viewer", ["own page", "own page with password", "noVNC"])
def test_browsers_show_the_picture(browser, novnc_files, viewer):
    w, h = 1024, 768
    password = PASSWORD if viewer.endswith("password") else None
    on_input = (lambda event: None) if viewer == "noVNC" else None  # then noVNC gets the dot cursor
    with VncServer(
        w,
        h,
        vnc=None,
        web=("127.0.0.1", 0),
        password=password,
        allow_origins=[novnc_files],
        on_input=on_input,
    ) as server:
        for f in desktop(w, h):
            server.apply(f)
        port = server.web_address[1]
        page = browser.new_page()
        try:
            if viewer == "noVNC":
                page.goto(f"{novnc_files}/vnc_lite.html?host=127.0.0.1&port={port}&path=websockify")
                selector = "#screen canvas"
            else:
                page.goto(f"http://127.0.0.1:{port}/")
                selector = "canvas#screen"
                if password:
                    page.wait_for_selector("#login:not([hidden])")
                    page.fill("#password", password)
                    page.click("#login button")
            wait_for_canvas(page, selector, server.screen.tobytes(), (w, h))
            if viewer != "noVNC":
                assert page.text_content("#state") == "connected"
            else:
                style = page.evaluate("(s) => getComputedStyle(document.querySelector(s)).cursor", selector)
                assert style.startswith('url("data:image/'), style
            server.resize(800, 600)
            for f in desktop(800, 600, seed=2):
                server.apply(f)
            wait_for_canvas(page, selector, server.screen.tobytes(), (800, 600))
        finally:
            page.close()


@pytest.mark.needs("playwright", "chromium")
def test_the_page_loads_cleanly_and_says_a_password_was_wrong_until_one_is_right(browser):
    w, h = 320, 240
    with VncServer(w, h, vnc=None, web=("127.0.0.1", 0), password=PASSWORD) as server:
        for f in desktop(w, h):
            server.apply(f)
        page = browser.new_page()
        problems = []
        page.on(
            "console",
            lambda m: problems.append(f"{m.type}: {m.text}") if m.type in ("error", "warning") else None,
        )
        page.on("response", lambda r: problems.append(f"{r.status} {r.url}") if r.status >= 400 else None)
        page.on("requestfailed", lambda r: problems.append(f"failed: {r.url}"))
        try:
            page.goto(f"http://127.0.0.1:{server.web_address[1]}/")
            page.wait_for_selector("#login:not([hidden])", timeout=10_000)
            assert problems == []
            page.fill("#password", "wrong")
            page.click("#login button")
            page.wait_for_selector("#login[hidden]", state="attached", timeout=10_000)
            # The page reconnects and asks again, still saying why the last try failed.
            page.wait_for_selector("#login:not([hidden])", timeout=10_000)
            assert page.text_content("#state") == "refused: wrong password; password needed"
            page.fill("#password", PASSWORD)
            page.click("#login button")
            wait_for_canvas(page, "canvas#screen", server.screen.tobytes(), (w, h))
            assert page.text_content("#state") == "connected"
        finally:
            page.close()


@pytest.mark.needs("playwright", "chromium")
def test_page_reconnects_to_a_new_server(browser):
    w, h = 320, 240
    first = VncServer(w, h, vnc=None, web=("127.0.0.1", 0)).start()
    port = first.web_address[1]
    page = browser.new_page()
    try:
        for f in desktop(w, h):
            first.apply(f)
        page.goto(f"http://127.0.0.1:{port}/")
        wait_for_canvas(page, "canvas#screen", first.screen.tobytes(), (w, h))
        first.close()
        with VncServer(w, h, vnc=None, web=("127.0.0.1", port)) as second:
            for f in desktop(w, h, seed=3):
                second.apply(f)
            assert second.screen.tobytes() != first.screen.tobytes()
            wait_for_canvas(page, "canvas#screen", second.screen.tobytes(), (w, h))
            assert page.text_content("#state") == "connected"
    finally:
        first.close()
        page.close()


# -- many clients

WATCHER = r"""
import hashlib, socket, struct, sys, threading, time
sys.path.insert(0, sys.argv[1])
from rfbclient import RAW, TIGHT, ZRLE, Client

port, n = int(sys.argv[2]), int(sys.argv[3])
results = [None] * n
everyone_ready = threading.Barrier(n + 1)
held = []

def watch(i):
    c = Client("127.0.0.1", port, timeout=30)
    c.set_encodings((RAW, TIGHT, ZRLE)[i % 3])
    c.request()
    c.read_update()
    everyone_ready.wait()
    updates = 0
    c.sock.settimeout(3.0)  # after the last frame nothing more comes
    while True:
        c.request(incremental=True)
        try:
            c.read_update()
        except TimeoutError:
            break
        updates += 1
    rgb = c.decoder.fmt.to_rgb(c.decoder.values).tobytes()
    results[i] = (updates, hashlib.sha256(rgb).hexdigest())

def stuck():
    # Connects, then asks for whole pictures again and again and reads nothing.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    held.append(s)
    s.sendall(b"RFB 003.008\n\x01\x01")
    for _ in range(100):
        s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, 4096, 4096))
        time.sleep(0.05)

threading.Thread(target=stuck, daemon=True).start()
threads = [threading.Thread(target=watch, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
everyone_ready.wait()
print("ready", flush=True)
for t in threads:
    t.join()
for r in results:
    print(*r)
"""


def rss_bytes():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def test_fifty_clients_watch_frames_at_30_per_second():
    w, h = 640, 480
    rng = np.random.default_rng(5)
    base = corvane.decode_array(desktop(w, h)[0], w, h).copy()
    pictures = []
    for k in range(90):  # three seconds of frames, each moving a few blocks
        pic = base.copy()
        for j in range(3):
            x, y = (37 * k + 101 * j) % (w - 64), (23 * k + 59 * j) % (h - 48)
            pic[y : y + 48, x : x + 64] = rng.integers(0, 256, 3)
        pictures.append(pic)
    frames = [
        corvane.encode_frame(p, w, h, previous=q) for q, p in zip([base, *pictures], pictures, strict=False)
    ]
    with VncServer(w, h, vnc=("127.0.0.1", 0)) as server:
        server.apply(corvane.encode_frame(base, w, h))
        rss_before = rss_bytes()
        watcher = subprocess.Popen(
            [sys.executable, "-c", WATCHER, str(Path(__file__).parent), str(server.vnc_address[1]), "50"],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert watcher.stdout.readline().strip() == "ready"
        end = time.monotonic() + 5
        while server.clients < 51 and time.monotonic() < end:
            time.sleep(0.05)
        assert server.clients == 51
        applies = []
        period = 1 / 30
        start = due = time.monotonic()
        for f in frames:
            t = time.perf_counter()
            server.apply(f)
            applies.append(time.perf_counter() - t)
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
        elapsed = time.monotonic() - start
        rss_after = rss_bytes()
        out, _ = watcher.communicate(timeout=60)
        final = hashlib.sha256(server.screen.tobytes()).hexdigest()
    results = [line.split() for line in out.splitlines()]
    assert len(results) == 50
    assert all(digest == final for _, digest in results), "a client's picture differs from the screen"
    updates = sorted(int(u) for u, _ in results)
    print(
        f"{len(applies)} frames in {elapsed:.2f} s; apply median {np.median(applies) * 1e3:.2f} ms, "
        f"max {max(applies) * 1e3:.2f} ms; updates per client {updates[0]}..{updates[-1]}; "
        f"RSS {rss_before / 2**20:.0f} -> {rss_after / 2**20:.0f} MiB"
    )
    assert elapsed < len(applies) * period + 1.0  # the frames kept their pace
    assert max(applies) < 0.25
    # Every reader kept getting updates, the stuck client notwithstanding. How many depends on
    # the CPU the readers (Python threads decoding in one process) share with the server: on
    # two cores about 15 each in these three seconds, so a slow client gets merged updates.
    assert updates[0] >= 5
    assert rss_after - rss_before < 200 * 2**20
