// The player of a published recording. Everything it needs is in data.js beside it
// (window.CORVANE_RECORDING), because browsers refuse <track> files and fetch() from
// file://. Labels are put on the page as text only (textContent, title), never as markup.
"use strict";
(function () {
  const data = window.CORVANE_RECORDING;
  const video = document.getElementById("video");
  const timeline = document.getElementById("timeline");
  const played = document.getElementById("played");
  const head = document.getElementById("head");
  const markersBox = document.getElementById("markers");
  const hover = document.getElementById("hover");
  const thumb = document.getElementById("thumb");
  const hoverTime = document.getElementById("hover-time");
  const playButton = document.getElementById("play");
  const timeText = document.getElementById("time");
  const speed = document.getElementById("speed");
  const chapter = document.getElementById("chapter");
  const duration = data.duration;
  const markers = data.markers.slice().sort((a, b) => a.t - b.t);
  const speeds = Array.from(speed.options, (o) => Number(o.value));
  const STEP = 5; // seconds an arrow key moves
  let pending = null; // a time asked for before the video could seek

  function clock(t) {
    t = Math.max(0, Math.floor(t));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const s = String(t % 60).padStart(2, "0");
    return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
  }

  function fraction(t) {
    return duration > 0 ? Math.min(1, Math.max(0, t / duration)) : 0;
  }

  function seek(t) {
    t = Math.min(Math.max(0, t), duration);
    if (video.readyState >= 1) {
      video.currentTime = t;
    } else {
      pending = t;
    }
    show(t);
  }

  function chapterAt(t) {
    let found = null;
    for (const m of markers) {
      if (m.t <= t + 1e-3) found = m;
    }
    return found;
  }

  function show(t) {
    const p = `${fraction(t) * 100}%`;
    played.style.width = p;
    head.style.left = p;
    timeText.textContent = `${clock(t)} / ${clock(duration)}`;
    const c = chapterAt(t);
    chapter.textContent = c ? c.label : "";
  }

  for (const [i, m] of markers.entries()) {
    const left = `${fraction(m.t) * 100}%`;
    const dot = document.createElement("button");
    dot.type = "button";
    dot.className = "marker";
    dot.style.left = left;
    dot.title = `${clock(m.t)} ${m.label}`;
    dot.dataset.index = String(i);
    const label = document.createElement("span");
    label.className = "marker-label";
    label.style.left = left;
    label.textContent = m.label;
    label.dataset.index = String(i);
    for (const el of [dot, label]) {
      el.addEventListener("click", (e) => {
        e.stopPropagation();
        seek(m.t);
      });
    }
    markersBox.append(dot, label);
  }

  function timeAtPointer(e) {
    const box = timeline.getBoundingClientRect();
    return fraction(((e.clientX - box.left) / box.width) * duration) * duration;
  }

  timeline.addEventListener("click", (e) => seek(timeAtPointer(e)));

  const th = data.thumbnails;
  if (th && th.count > 0) {
    thumb.style.width = `${th.width}px`;
    thumb.style.height = `${th.height}px`;
    thumb.style.backgroundImage = `url("${th.src}")`;
  }
  timeline.addEventListener("mousemove", (e) => {
    const t = timeAtPointer(e);
    hover.hidden = false;
    hover.style.left = `${fraction(t) * 100}%`;
    hoverTime.textContent = clock(t);
    if (th && th.count > 0) {
      const cell = Math.min(th.count - 1, Math.floor(t / th.interval));
      const x = (cell % th.columns) * th.width;
      const y = Math.floor(cell / th.columns) * th.height;
      thumb.style.backgroundPosition = `-${x}px -${y}px`;
      thumb.dataset.cell = String(cell);
    }
  });
  timeline.addEventListener("mouseleave", () => {
    hover.hidden = true;
  });

  function toggle() {
    if (video.paused || video.ended) {
      video.play().catch(() => {});
    } else {
      video.pause();
    }
  }
  playButton.addEventListener("click", toggle);
  video.addEventListener("click", toggle);
  video.addEventListener("play", () => {
    playButton.textContent = "Pause";
    playButton.setAttribute("aria-label", "pause");
  });
  video.addEventListener("pause", () => {
    playButton.textContent = "Play";
    playButton.setAttribute("aria-label", "play");
  });
  video.addEventListener("timeupdate", () => show(video.currentTime));
  video.addEventListener("seeked", () => show(video.currentTime));
  video.addEventListener("loadedmetadata", () => {
    if (pending !== null) {
      const t = pending;
      pending = null;
      seek(t);
    }
  });

  function setSpeed(rate) {
    video.playbackRate = rate;
    speed.value = String(rate);
  }
  speed.addEventListener("change", () => setSpeed(Number(speed.value)));

  function stepSpeed(step) {
    const i = speeds.indexOf(video.playbackRate);
    const j = Math.min(speeds.length - 1, Math.max(0, (i < 0 ? speeds.indexOf(1) : i) + step));
    setSpeed(speeds[j]);
  }

  // A marker just passed counts as the current one for half a second, so that "["
  // pressed while playing goes to the one before it rather than back to it.
  function previousMarker() {
    const now = video.readyState >= 1 ? video.currentTime : pending ?? 0;
    const slack = video.paused ? 1e-3 : 0.5;
    let found = null;
    for (const m of markers) {
      if (m.t < now - slack) found = m;
    }
    seek(found ? found.t : 0);
  }

  function nextMarker() {
    const now = video.readyState >= 1 ? video.currentTime : pending ?? 0;
    const found = markers.find((m) => m.t > now + 1e-3);
    if (found) seek(found.t);
  }

  document.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.target instanceof HTMLSelectElement && e.key !== " ") return;
    const now = video.currentTime;
    const keys = {
      " ": toggle,
      ArrowLeft: () => seek(now - STEP),
      ArrowRight: () => seek(now + STEP),
      ArrowUp: () => stepSpeed(1),
      ArrowDown: () => stepSpeed(-1),
      "[": previousMarker,
      "]": nextMarker,
    };
    const action = keys[e.key];
    if (action) {
      e.preventDefault();
      action();
    }
  });

  // Links to a moment: #t=75, #t=1:15, #t=0:01:15 (seconds may have a fraction),
  // #marker=LABEL (the first marker with exactly that label).
  function parseTime(text) {
    if (!/^\d+(\.\d+)?$|^\d+:\d{1,2}(\.\d+)?$|^\d+:\d{1,2}:\d{1,2}(\.\d+)?$/.test(text)) return null;
    return text.split(":").reduce((acc, part) => acc * 60 + Number(part), 0);
  }

  function fromHash() {
    const params = new Map();
    for (const part of location.hash.slice(1).split("&")) {
      const eq = part.indexOf("=");
      if (eq < 0) continue;
      try {
        params.set(decodeURIComponent(part.slice(0, eq)), decodeURIComponent(part.slice(eq + 1)));
      } catch {
        // a malformed escape: not a link to a moment
      }
    }
    if (params.has("t")) {
      const t = parseTime(params.get("t"));
      if (t !== null) seek(t);
    } else if (params.has("marker")) {
      const label = params.get("marker");
      const m = markers.find((x) => x.label === label);
      if (m) seek(m.t);
    }
  }
  window.addEventListener("hashchange", fromHash);
  show(0);
  fromHash();
})();
