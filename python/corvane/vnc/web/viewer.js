// corvane's web viewer: an RFB 3.8 client over the WebSocket at /websockify.
// It asks for 32-bit pixels laid out R, G, B, X in memory (the server sets X
// to 255), which are exactly the canvas's RGBA bytes, and for Raw updates and
// DesktopSize. It reconnects after a loss, waiting 1 s and doubling to 10 s.
"use strict";
(function () {
  const canvas = document.getElementById("screen");
  const ctx = canvas.getContext("2d");
  const stateEl = document.getElementById("state");
  const nameEl = document.getElementById("name");
  const loginForm = document.getElementById("login");
  const passwordEl = document.getElementById("password");
  const enc = new TextEncoder();
  const dec = new TextDecoder("latin1");

  let password = null;
  let refusal = null; // why the server refused the last try, shown until one gets in
  let retry = 1000;
  let sock = null;

  function setState(state, text) {
    stateEl.dataset.state = state;
    stateEl.textContent = text || state;
    document.body.dataset.state = state;
  }

  // ---- DES, enough for VNC Authentication: ECB encryption of 8-byte blocks.
  const PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4];
  const PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32];
  const SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1];
  const IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7];
  const P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27, 3, 9,
    19, 13, 30, 6, 22, 11, 4, 25];
  const S = [
    "e4d12fb83a6c5907 0f74e2d1a6cb9538 41e8d62bfc973a50 fc8249175b3ea06d",
    "f18e6b34972dc05a 3d47f28ec01a69b5 0e7ba4d158c6932f d8a13f42b67c05e9",
    "a09e63f51dc7b428 d709346a285ecbf1 d6498f30b12c5ae7 1ad069874fe3b52c",
    "7de3069a1285bc4f d8b56f03472c1ae9 a690cb7df13e5284 3f06a1d8945bc72e",
    "2c417ab6853fd0e9 eb2c47d150fa3986 421bad78f9c5630e b8c71e2d6f09a453",
    "c1af92680d34e75b af427c9561de0b38 9ef528c3704a1db6 432c95fabe17608d",
    "4b2ef08d3c975a61 d0b7491ae35c2f86 14bdc37eaf680592 6bd814a7950fe23c",
    "d2846fb1a93e50c7 1fd8a374c56b0e92 7b419ce206adf358 21e74a8dfc90356b",
  ].map((box) => box.split(" ").map((row) => Array.from(row, (c) => parseInt(c, 16))));
  const E = [];
  for (let i = 0; i < 8; i++) for (let j = 0; j < 6; j++) E.push(((4 * i + j - 1 + 32) % 32) + 1);
  const FP = new Array(64);
  IP.forEach((from, to) => { FP[from - 1] = to + 1; });

  const toBits = (bytes) => Array.from({ length: bytes.length * 8 }, (_, i) => (bytes[i >> 3] >> (7 - (i & 7))) & 1);
  const permute = (bits, table) => table.map((i) => bits[i - 1]);
  const rotate = (half, n) => half.slice(n).concat(half.slice(0, n));

  function desEncrypt(key, block) {
    let cd = permute(toBits(key), PC1);
    let c = cd.slice(0, 28), d = cd.slice(28);
    const subkeys = SHIFTS.map((n) => { c = rotate(c, n); d = rotate(d, n); return permute(c.concat(d), PC2); });
    const bits = permute(toBits(block), IP);
    let l = bits.slice(0, 32), r = bits.slice(32);
    for (const k of subkeys) {
      const x = permute(r, E).map((b, i) => b ^ k[i]);
      const f = [];
      for (let s = 0; s < 8; s++) {
        const b = x.slice(6 * s, 6 * s + 6);
        const v = S[s][b[0] * 2 + b[5]][b[1] * 8 + b[2] * 4 + b[3] * 2 + b[4]];
        f.push((v >> 3) & 1, (v >> 2) & 1, (v >> 1) & 1, v & 1);
      }
      const next = permute(f, P).map((b, i) => b ^ l[i]);
      l = r;
      r = next;
    }
    const out = permute(r.concat(l), FP);
    return Uint8Array.from({ length: 8 }, (_, i) => out.slice(8 * i, 8 * i + 8).reduce((a, b) => (a << 1) | b, 0));
  }

  function vncAuthResponse(pass, challenge) {
    const key = new Uint8Array(8);
    const raw = enc.encode(pass);
    for (let i = 0; i < 8 && i < raw.length; i++) {
      let b = raw[i], rev = 0;
      for (let j = 0; j < 8; j++) { rev = (rev << 1) | (b & 1); b >>= 1; }
      key[i] = rev;
    }
    const out = new Uint8Array(16);
    out.set(desEncrypt(key, challenge.subarray(0, 8)), 0);
    out.set(desEncrypt(key, challenge.subarray(8, 16)), 8);
    return out;
  }
  window.corvaneVncAuthResponse = vncAuthResponse;  // for tests against another DES

  // ---- keys: X keysyms for what the browser names
  const KEYSYMS = {
    Backspace: 0xff08, Tab: 0xff09, Enter: 0xff0d, Escape: 0xff1b, Delete: 0xffff, Home: 0xff50,
    ArrowLeft: 0xff51, ArrowUp: 0xff52, ArrowRight: 0xff53, ArrowDown: 0xff54, PageUp: 0xff55,
    PageDown: 0xff56, End: 0xff57, Insert: 0xff63, Shift: 0xffe1, Control: 0xffe3, Alt: 0xffe9,
    Meta: 0xffe7, CapsLock: 0xffe5,
  };
  for (let i = 1; i <= 12; i++) KEYSYMS["F" + i] = 0xffbd + i;
  function keysym(e) {
    if (KEYSYMS[e.key] !== undefined) return KEYSYMS[e.key];
    if ([...e.key].length !== 1) return null;
    const cp = e.key.codePointAt(0);
    return cp < 0x100 ? cp : 0x01000000 + cp;
  }

  // ---- the connection
  function connect() {
    setState("connecting");
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/websockify";
    const ws = new WebSocket(url, ["binary"]);
    ws.binaryType = "arraybuffer";
    sock = ws;
    let buf = new Uint8Array(0);
    let pos = 0;
    let step = readVersion;
    let buttons = 0;

    const send = (bytes) => { if (ws.readyState === WebSocket.OPEN) ws.send(bytes); };
    const have = (n) => buf.length - pos >= n;
    const u8 = () => buf[pos++];
    const u16 = () => { const v = (buf[pos] << 8) | buf[pos + 1]; pos += 2; return v; };
    const u32 = () => { const v = ((buf[pos] << 24) >>> 0) + (buf[pos + 1] << 16) + (buf[pos + 2] << 8) + buf[pos + 3]; pos += 4; return v; };
    const s32 = () => u32() | 0;
    const bytes = (n) => { const v = buf.subarray(pos, pos + n); pos += n; return v; };
    const fail = (text) => { setState("failed", text); ws.close(); };

    ws.onopen = () => { retry = 1000; };
    ws.onmessage = (ev) => {
      const chunk = new Uint8Array(ev.data);
      const rest = buf.subarray(pos);
      const joined = new Uint8Array(rest.length + chunk.length);
      joined.set(rest, 0);
      joined.set(chunk, rest.length);
      buf = joined;
      pos = 0;
      while (step && step()) { /* each step returns true while it made progress */ }
    };
    ws.onclose = () => {
      if (sock !== ws) return;
      const failed = stateEl.dataset.state === "failed" ? stateEl.textContent + "; " : "disconnected; ";
      setState("disconnected", failed + "reconnecting in " + retry / 1000 + " s");
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };

    function readVersion() {
      if (!have(12)) return false;
      const v = dec.decode(bytes(12));
      if (!/^RFB 003\.00[378]\n$/.test(v)) { fail("not an RFB server"); return false; }
      send(enc.encode("RFB 003.008\n"));
      step = readSecurityTypes;
      return true;
    }
    function readReason() {
      if (!have(4)) return false;
      const n = buf[pos] * 16777216 + (buf[pos + 1] << 16) + (buf[pos + 2] << 8) + buf[pos + 3];
      if (!have(4 + n)) return false;
      pos += 4;
      password = null;
      refusal = "refused: " + dec.decode(bytes(n));
      fail(refusal);
      return false;
    }
    function readSecurityTypes() {
      if (!have(1)) return false;
      const n = buf[pos];
      if (n === 0) { pos++; step = readReason; return true; }
      if (!have(1 + n)) return false;
      pos++;
      const types = Array.from(bytes(n));
      if (types.includes(1)) { send(Uint8Array.of(1)); step = readSecurityResult; return true; }
      if (!types.includes(2)) { fail("no security type this page knows"); return false; }
      send(Uint8Array.of(2));
      step = readChallenge;
      return true;
    }
    function readChallenge() {
      if (!have(16)) return false;
      const challenge = bytes(16).slice();
      step = readSecurityResult;
      const answer = (pass) => { send(vncAuthResponse(pass, challenge)); };
      if (password !== null) { answer(password); return true; }
      setState("password", refusal ? refusal + "; password needed" : "password needed");
      loginForm.hidden = false;
      passwordEl.focus();
      loginForm.onsubmit = (e) => {
        e.preventDefault();
        password = passwordEl.value;
        loginForm.hidden = true;
        answer(password);
      };
      return true;
    }
    function readSecurityResult() {
      if (!have(4)) return false;
      if (u32() !== 0) { step = readReason; password = null; return true; }
      send(Uint8Array.of(1)); // ClientInit: share the screen
      step = readServerInit;
      return true;
    }
    function readServerInit() {
      if (!have(24)) return false;
      const n = buf[pos + 20] * 16777216 + (buf[pos + 21] << 16) + (buf[pos + 22] << 8) + buf[pos + 23];
      if (!have(24 + n)) return false;
      resize(u16(), u16());
      pos += 20;
      nameEl.textContent = dec.decode(bytes(n));
      document.title = nameEl.textContent;
      // SetPixelFormat: 32 bpp, depth 24, little-endian, true colour, maxima 255, shifts R 0, G 8, B 16.
      send(Uint8Array.of(0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0));
      // SetEncodings: Raw, DesktopSize.
      send(Uint8Array.of(2, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21));
      request(false);
      refusal = null;
      setState("connected");
      step = readMessage;
      return true;
    }
    function request(incremental) {
      const w = canvas.width, h = canvas.height;
      send(Uint8Array.of(3, incremental ? 1 : 0, 0, 0, 0, 0, w >> 8, w & 255, h >> 8, h & 255));
    }
    function resize(w, h) {
      canvas.width = w;
      canvas.height = h;
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, w, h);
    }
    let rectsLeft = 0;
    function readMessage() {
      if (rectsLeft > 0) return readRect();
      if (!have(1)) return false;
      const type = buf[pos];
      if (type === 0) {
        if (!have(4)) return false;
        pos += 2;
        rectsLeft = u16();
        if (rectsLeft === 0) request(true);
        return true;
      }
      if (type === 2) { pos++; return true; } // Bell
      if (type === 3) {
        if (!have(8)) return false;
        const n = buf[pos + 4] * 16777216 + (buf[pos + 5] << 16) + (buf[pos + 6] << 8) + buf[pos + 7];
        if (!have(8 + n)) return false;
        pos += 8 + n;
        return true;
      }
      fail("unknown server message " + type);
      return false;
    }
    function readRect() {
      if (!have(12)) return false;
      const x = (buf[pos] << 8) | buf[pos + 1], y = (buf[pos + 2] << 8) | buf[pos + 3];
      const w = (buf[pos + 4] << 8) | buf[pos + 5], h = (buf[pos + 6] << 8) | buf[pos + 7];
      const encoding = (buf[pos + 8] << 24) | (buf[pos + 9] << 16) | (buf[pos + 10] << 8) | buf[pos + 11];
      if (encoding === 0) {
        if (!have(12 + 4 * w * h)) return false;
        pos += 12;
        if (w > 0 && h > 0) {
          const data = new Uint8ClampedArray(buf.buffer, buf.byteOffset + pos, 4 * w * h).slice();
          ctx.putImageData(new ImageData(data, w, h), x, y);
        }
        pos += 4 * w * h;
      } else if (encoding === -223) {
        pos += 12;
        resize(w, h);
      } else {
        fail("unknown encoding " + encoding);
        return false;
      }
      if (--rectsLeft === 0) request(true);
      return true;
    }

    // Input: forwarded to the server, which drops it unless someone listens.
    const position = (e) => {
      const r = canvas.getBoundingClientRect();
      const x = Math.floor(((e.clientX - r.left) * canvas.width) / r.width);
      const y = Math.floor(((e.clientY - r.top) * canvas.height) / r.height);
      return [Math.max(0, Math.min(canvas.width - 1, x)), Math.max(0, Math.min(canvas.height - 1, y))];
    };
    const pointer = (e) => {
      if (step !== readMessage || sock !== ws) return;
      const [x, y] = position(e);
      buttons = ((e.buttons & 1) ? 1 : 0) | ((e.buttons & 4) ? 2 : 0) | ((e.buttons & 2) ? 4 : 0);
      send(Uint8Array.of(5, buttons, x >> 8, x & 255, y >> 8, y & 255));
    };
    canvas.onpointermove = canvas.onpointerdown = canvas.onpointerup = pointer;
    canvas.oncontextmenu = (e) => e.preventDefault();
    canvas.onwheel = (e) => {
      if (step !== readMessage || sock !== ws) return;
      e.preventDefault();
      const [x, y] = position(e);
      const bit = e.deltaY < 0 ? 8 : 16;
      send(Uint8Array.of(5, buttons | bit, x >> 8, x & 255, y >> 8, y & 255));
      send(Uint8Array.of(5, buttons, x >> 8, x & 255, y >> 8, y & 255));
    };
    const key = (down) => (e) => {
      if (step !== readMessage || sock !== ws) return;
      const k = keysym(e);
      if (k === null) return;
      e.preventDefault();
      send(Uint8Array.of(4, down ? 1 : 0, 0, 0, (k >>> 24) & 255, (k >> 16) & 255, (k >> 8) & 255, k & 255));
    };
    canvas.onkeydown = key(true);
    canvas.onkeyup = key(false);
  }

  connect();
})();
