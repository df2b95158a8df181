// The page side of TONARELLO's web edition: what the programs' modules share
// on a page, as PC programs share the machine. It holds the screen (cells,
// colours, cursor) and draws it, queues the keys, keeps the clock, feeds the
// speaker's changes to the audio worklet, runs each program in its own
// module and writes the trace. The modules reach it through their ports
// (console/web/ports.js).
//
// URL parameters: clock=virtual (every wait returns at once and advances the
// clock by its length), start=1 (no start line, and so no sound), trace=1
// (every sound, nosound and delay on the browser console).
'use strict';

const TonarelloHost = (() => {
  const COLS = 80;
  const ROWS = 25;
  const CELL_W = 8;
  const CELL_H = 16;
  // A colour number meaning "the colours found at start": light grey on black.
  const DEFAULT = 0xff;
  const DEFAULT_FG = 7;
  const DEFAULT_BG = 0;
  // Loud enough, never painful: the terminal edition's level.
  const SPEAKER_LEVEL = 0.25;
  // How far ahead of the page clock a change is placed on the audio
  // timeline: more than a 50 ms stall of the page plus a render quantum, so
  // that a note stamped with its wait's deadline still arrives in time.
  const AUDIO_LEAD_MS = 70;
  // The same for a change that answers a key (play mode): made at once, it
  // only has to beat the worklet's own rendering ahead, and a player hears
  // the difference.
  const KEY_LEAD_MS = 25;
  // How long before its deadline a program's wait may end. A tune reads no
  // key, so its changes can be made that far ahead of their score time and
  // wait at the worklet: the page may stall for this plus the lead without
  // a change coming late. What the program shows and the keys it reads stay
  // at the score's time (see reachScore).
  const WAIT_AHEAD_MS = 500;
  // How long a program about to sound waits for the audio context to run
  // (a browser may take a second or two to open its output; a run whose
  // audio has not started by then is silent, and the page says so), and
  // then for its clock to keep the page clock's pace: over the last
  // AUDIO_PACE_MS both moved as far, within AUDIO_PACE_SLACK_MS (a few of
  // the blocks it renders at a time).
  const AUDIO_RUNNING_MS = 4000;
  const AUDIO_MOVING_MS = 2000;
  const AUDIO_PACE_MS = 100;
  const AUDIO_PACE_SLACK_MS = 6;

  // CGA text colours by PC colour number (1 is blue).
  const PALETTE = [
    0x000000, 0x0000aa, 0x00aa00, 0x00aaaa, 0xaa0000, 0xaa00aa, 0xaa5500, 0xaaaaaa,
    0x555555, 0x5555ff, 0x55ff55, 0x55ffff, 0xff5555, 0xff55ff, 0xffff55, 0xffffff,
  ];
  // As ImageData pixels: bytes r, g, b, a in memory, little-endian words.
  const PIXELS = PALETTE.map((rgb) => (0xff000000 | ((rgb & 0xff) << 16) | (rgb & 0xff00) | (rgb >>> 16)) >>> 0);

  const params = new URLSearchParams(location.search);
  const virtualClock = params.get('clock') === 'virtual';
  const skipStart = params.get('start') === '1';
  const tracing = params.get('trace') === '1';

  // The screen is drawn at its own size into a canvas off the page, then
  // shown on the page's canvas at the size that fits (fit, present).
  const canvas = document.getElementById('canvas');
  const source = document.createElement('canvas');
  source.width = COLS * CELL_W;
  source.height = ROWS * CELL_H;
  const ctx2d = source.getContext('2d', { willReadFrequently: true });
  const image = ctx2d.createImageData(COLS * CELL_W, ROWS * CELL_H);
  const pixels = new Uint32Array(image.data.buffer);
  const textEl = document.getElementById('screen');
  const cursorEl = document.getElementById('cursor');

  // --- the screen ------------------------------------------------------------------

  const video = new Uint8Array(COLS * ROWS * 3);
  for (let i = 0; i < COLS * ROWS; ++i) video.set([0x20, DEFAULT, DEFAULT], i * 3);
  const cursor = { col: 0, row: 0 };
  let cursorShown = false;
  let firstFrameMs = null;
  let firstPaintMs = null;

  function fgOf(c) {
    return c === DEFAULT ? DEFAULT_FG : c & 15;
  }
  function bgOf(c) {
    return c === DEFAULT ? DEFAULT_BG : c & 7;
  }

  function drawCell(col, row, ch, fg, bg) {
    const glyph = ch * CELL_H;
    const ink = PIXELS[fg];
    const paper = PIXELS[bg];
    let p = row * CELL_H * COLS * CELL_W + col * CELL_W;
    for (let y = 0; y < CELL_H; ++y, p += COLS * CELL_W) {
      const bits = TONARELLO_FONT[glyph + y];
      for (let x = 0; x < CELL_W; ++x) pixels[p + x] = bits & (0x80 >> x) ? ink : paper;
    }
  }

  function drawScreen() {
    const lines = [];
    for (let row = 0; row < ROWS; ++row) {
      let line = '';
      for (let col = 0; col < COLS; ++col) {
        const i = (row * COLS + col) * 3;
        drawCell(col, row, video[i], fgOf(video[i + 1]), bgOf(video[i + 2]));
        line += TonarelloKeys.glyph(video[i]);
      }
      lines.push(line);
    }
    ctx2d.putImageData(image, 0, 0);
    present();
    textEl.textContent = lines.join('\n');
    placeCursor();
  }

  // One line on a black screen, centred on the middle row, outside the
  // programs' screen.
  function drawLine(text) {
    pixels.fill(PIXELS[0]);
    const col0 = Math.max(0, Math.floor((COLS - text.length) / 2));
    for (let i = 0; i < text.length && col0 + i < COLS; ++i)
      drawCell(col0 + i, 12, text.charCodeAt(i), DEFAULT_FG, DEFAULT_BG);
    ctx2d.putImageData(image, 0, 0);
    present();
    textEl.textContent = Array.from({ length: ROWS }, (_, r) =>
      r === 12 ? (' '.repeat(col0) + text).padEnd(COLS).slice(0, COLS) : ' '.repeat(COLS)).join('\n');
  }

  // The screen takes the largest size that fits beside the page's other
  // parts, in display pixels, not only whole multiples: scale is CSS pixels
  // for each screen pixel, deviceScale display pixels for each.
  let scale = 1;
  let deviceScale = 1;
  const bar = document.getElementById('bar');
  const stage = document.getElementById('stage');
  const display = document.getElementById('display');
  const pad = document.getElementById('pad');
  // The on-screen keys: at least this much room beside or below the screen.
  const PAD_W = 232;
  const PAD_H = 9 * 38;

  function fit() {
    const w = COLS * CELL_W;
    const h = ROWS * CELL_H;
    const dpr = window.devicePixelRatio || 1;
    // The line above the screen, or beside it where the window is wide;
    // the on-screen keys beside or below it: whichever leaves the larger
    // screen.
    let best = null;
    for (const barSide of [false, true]) {
      document.body.classList.toggle('side', barSide);
      const roomW = window.innerWidth - (barSide ? bar.offsetWidth : 0);
      const roomH = Math.max(0, window.innerHeight - (barSide ? 0 : bar.offsetHeight));
      const ways = pad.hidden ? [null] : ['beside', 'below'];
      for (const way of ways) {
        const padW = way === 'beside' ? PAD_W : 0;
        const padH = way === 'below' ? PAD_H : 0;
        const css = Math.max(0, Math.min((roomW - padW) / w, (roomH - padH) / h));
        if (!best || css > best.css + 1e-9) best = { css, barSide, way, roomW, roomH };
      }
    }
    const { css, barSide, way, roomW, roomH } = best;
    document.body.classList.toggle('side', barSide);
    stage.className = way || '';
    if (way) {
      pad.style.width = way === 'beside' ? `${Math.max(PAD_W, roomW - w * css)}px` : `${roomW}px`;
      pad.style.height = way === 'beside' ? `${roomH}px` : `${Math.max(PAD_H, roomH - h * css)}px`;
    }
    // Whole display pixels, the canvas one pixel for each of them, a
    // multiple of 8 wide so that the height (5/8 of it) is whole too.
    const deviceW = Math.max(8, Math.floor((w * css * dpr) / 8) * 8);
    deviceScale = deviceW / w;
    scale = deviceScale / dpr;
    canvas.width = deviceW;
    canvas.height = (deviceW / 8) * 5;
    canvas.dataset.fittedTo = `${window.innerWidth}x${window.innerHeight}@${dpr}`;
    canvas.style.width = `${canvas.width / dpr}px`;
    canvas.style.height = `${canvas.height / dpr}px`;
    textEl.style.width = `${canvas.width / dpr}px`;
    textEl.style.height = `${canvas.height / dpr}px`;
    textEl.style.fontSize = `${(CELL_W * scale) / 0.6}px`;
    textEl.style.lineHeight = `${CELL_H * scale}px`;
    placeCursor();
    presentNow();
  }

  // Sharp at any size: the screen is enlarged by the nearest whole multiple
  // at or above the size shown, each pixel a square block, then smoothed
  // down to that size, so that no stroke is lost and no edge is blurred by
  // more than a display pixel. Done once a frame at most.
  const upscaled = document.createElement('canvas');
  const upCtx = upscaled.getContext('2d');
  const shownCtx = canvas.getContext('2d');
  let presentPending = false;
  let presented = 0;
  function present() {
    if (presentPending) return;
    presentPending = true;
    requestAnimationFrame(presentNow);
  }
  function presentNow() {
    presentPending = false;
    const whole = Math.max(1, Math.ceil(deviceScale - 1e-9));
    if (upscaled.width !== source.width * whole) {
      upscaled.width = source.width * whole;
      upscaled.height = source.height * whole;
    }
    upCtx.imageSmoothingEnabled = false;
    upCtx.drawImage(source, 0, 0, upscaled.width, upscaled.height);
    shownCtx.imageSmoothingEnabled = true;
    shownCtx.imageSmoothingQuality = 'low';
    shownCtx.drawImage(upscaled, 0, 0, canvas.width, canvas.height);
    ++presented;
  }

  // The text-mode cursor: the two bottom lines of its cell, in the colour of
  // what is written there.
  function placeCursor() {
    cursorEl.style.display = cursorShown ? 'block' : 'none';
    if (!cursorShown) return;
    const i = (cursor.row * COLS + cursor.col) * 3;
    const rgb = PALETTE[fgOf(video[i + 1])];
    cursorEl.style.background = `#${rgb.toString(16).padStart(6, '0')}`;
    // On whole display pixels, as the cells' edges fall on the canvas.
    const dpr = window.devicePixelRatio || 1;
    const at = (screenPx) => Math.round(screenPx * deviceScale) / dpr;
    const left = at(cursor.col * CELL_W);
    const top = at(cursor.row * CELL_H + 14);
    cursorEl.style.left = `${left}px`;
    cursorEl.style.top = `${top}px`;
    cursorEl.style.width = `${at((cursor.col + 1) * CELL_W) - left}px`;
    cursorEl.style.height = `${at((cursor.row + 1) * CELL_H) - top}px`;
  }

  // Frames a program gave while its waits ran ahead of the page clock,
  // each shown when the sound of its moment is heard, in order.
  const frames = [];
  let frameTimer = null;

  function screenTake(cells, heap32, cursorIndex) {
    // The screen as the programs left it, shown or not yet.
    const last = frames.length ? frames[frames.length - 1] : { cells: video, col: cursor.col, row: cursor.row };
    cells.set(last.cells);
    heap32[cursorIndex] = last.col;
    heap32[cursorIndex + 1] = last.row;
  }

  function screenGive(cells, heap32, cursorIndex) {
    const frame = {
      cells: Uint8Array.from(cells),
      col: Math.min(COLS - 1, Math.max(0, heap32[cursorIndex])),
      row: Math.min(ROWS - 1, Math.max(0, heap32[cursorIndex + 1])),
      dueMs: frameDueMs(),
    };
    frames.push(frame);
    showFrames();
  }

  function showFrames() {
    if (frameTimer !== null) clearTimeout(frameTimer);
    frameTimer = null;
    // While the sound stands, so does the screen (soundBack shows on).
    if (clock.stoppedAtMs !== null) return;
    while (frames.length && frames[0].dueMs <= performance.now()) showFrame(frames.shift());
    if (frames.length) frameTimer = setTimeout(showFrames, frames[0].dueMs - performance.now());
  }

  // Under trace=1, every frame shown: when, where the audio context's
  // rendering stood then, and its text.
  const shownFrames = [];

  function showFrame(frame) {
    video.set(frame.cells);
    cursor.col = frame.col;
    cursor.row = frame.row;
    cursorShown = true;
    drawScreen();
    if (tracing) {
      const c = speaker.ctx;
      shownFrames.push({ atMs: performance.now(), audioFrame: c ? c.currentTime * c.sampleRate : null, text: textEl.textContent });
    }
    if (firstFrameMs === null) {
      firstFrameMs = performance.now();
      requestAnimationFrame(() => {
        firstPaintMs = performance.now();
      });
    }
  }

  // --- keys --------------------------------------------------------------------------

  const keyQueue = [];
  let keyWaiter = null;
  let startWaiter = null;

  // A key is taken from the browser only when it gives the programs a code;
  // Enter and the space bar on one of the page's buttons are the button's.
  function onKeyDown(ev) {
    if (ev.target && ev.target.closest && ev.target.closest('#bar button') && (ev.key === 'Enter' || ev.key === ' ')) return;
    const codes = TonarelloKeys.codes(ev);
    if (codes === null) return;
    if (startWaiter) {
      ev.preventDefault();
      answerStart(ev.timeStamp);
      return;
    }
    if (state !== 'running') return;
    ev.preventDefault();
    giveCodes(codes, ev.timeStamp);
  }

  function giveCodes(codes, atMs) {
    // The key that brings the sound back is nobody's.
    if (wakeAudio()) return;
    for (const code of codes) keyQueue.push({ code, atMs });
    if (keyWaiter) {
      const wake = keyWaiter;
      keyWaiter = null;
      wake(takeKey());
    }
  }

  // The next code, and when its key arrived on the page clock.
  let lastKeyMs = 0;
  function takeKey() {
    const k = keyQueue.shift();
    lastKeyMs = k.atMs;
    return k.code;
  }

  function nextKey() {
    if (keyQueue.length) return Promise.resolve(takeKey());
    return new Promise((resolve) => {
      keyWaiter = resolve;
    });
  }

  // --- clock -------------------------------------------------------------------------

  // scoreMs: where on the page clock the programs stand in their score, the
  // deadline of the last wait, which may not have come yet; null once a key
  // has been read (the program answers it at once). While the browser holds
  // the sound stopped, the programs' time stands: stoppedAtMs is when it
  // stopped, stoodMs how long it stood before.
  const clock = { virtualMs: 0, originMs: 0, scoreMs: null, stoppedAtMs: null, stoodMs: 0 };

  function stoodMs() {
    return clock.stoodMs + (clock.stoppedAtMs === null ? 0 : performance.now() - clock.stoppedAtMs);
  }

  // ms on the page clock, later by whatever time stands meanwhile.
  function pageReaches(ms) {
    const stoodFrom = stoodMs();
    return new Promise((resolve) => {
      const check = () => {
        const left = ms + (stoodMs() - stoodFrom) - performance.now();
        if (left <= 0) resolve();
        else setTimeout(check, left);
      };
      check();
    });
  }

  // A wait ends WAIT_AHEAD_MS before its deadline: the score, not the
  // moment the program ran, places its changes.
  function sleepUntil(deadlineMs) {
    clock.scoreMs = deadlineMs;
    return pageReaches(deadlineMs - WAIT_AHEAD_MS);
  }

  // Before a program reads a key, starts a child or ends, the page clock
  // catches up with its score: a key typed during the tune's last notes is
  // read after them, as it would be at a terminal, and what follows sounds
  // after the tune.
  function reachScore() {
    return clock.scoreMs === null ? Promise.resolve() : pageReaches(clock.scoreMs);
  }

  // When a frame given now is to be shown: when the sound of the program's
  // moment in its score is heard (the lead of its last change and the
  // output's latency after it), or at once when the program stands at no
  // wait's deadline (answering a key, starting).
  function frameDueMs() {
    if (clock.scoreMs === null || virtualClock) return performance.now();
    let heardMs = 0;
    if (audioRunning()) {
      const c = speaker.ctx;
      heardMs = speaker.leadMs + ((c.outputLatency || 0) + (c.baseLatency || 0)) * 1000;
    }
    return clock.scoreMs + heardMs;
  }

  // --- speaker ------------------------------------------------------------------------

  // The programs' speaker module decides what sounds when (score time, the
  // timer's limits, the wait chain); the page only ties score time to the
  // audio timeline and hands each change to the worklet.
  const speaker = {
    divisor: 0,
    ctx: null,
    node: null,
    ready: null,
    // Page clock and audio frame of one moment, for placing changes.
    pageRefMs: null,
    frameRef: 0,
    // The divisor before the last change, and when the speaker last fell silent.
    divisorWas: 0,
    silentSinceMs: 0,
    // The lead the last change was placed with.
    leadMs: AUDIO_LEAD_MS,
    // The audio clock has been seen keeping pace (or waited for long enough).
    moving: false,
    // No context could be made, or its worklet would not load.
    failed: false,
    // The context has been seen running.
    hasRun: false,
    stats: null,
  };

  // Under trace=1, every change as the programs made it, [score ms,
  // divisor], and as placed on the audio timeline, [frame, divisor].
  const speakerChanges = [];
  const placedChanges = [];

  function audioPossible() {
    return window.isSecureContext && typeof AudioWorkletNode === 'function';
  }

  // Made while the start line waits, so that the first tone finds it ready;
  // it sounds once the answer to the start line lets it.
  function prepareAudio() {
    if (!audioPossible() || virtualClock) return;
    try {
      // At the output's own rate: the synthesiser renders at whatever the
      // context runs at, so nothing is resampled after it.
      speaker.ctx = new AudioContext({ latencyHint: 'interactive' });
    } catch (e) {
      console.warn('TONARELLO: no sound:', e);
      speaker.ctx = null;
      speaker.failed = true;
      return;
    }
    const c = speaker.ctx;
    // A click anywhere brings back a sound the browser stopped.
    window.addEventListener('pointerdown', () => {
      if (clock.stoppedAtMs !== null) wakeAudio();
    });
    speaker.ready = Promise.all([
      fetch('synth.wasm').then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('synth.wasm')))),
      c.audioWorklet.addModule('worklet.js'),
    ]).then(([wasm]) => {
      speaker.node = new AudioWorkletNode(c, 'tonarello-speaker', {
        numberOfInputs: 0,
        outputChannelCount: [1],
        processorOptions: { wasm, amplitude: SPEAKER_LEVEL },
      });
      speaker.node.port.onmessage = (e) => {
        if (e.data.type === 'stats' && speaker.stats) {
          speaker.stats(e.data);
          speaker.stats = null;
        }
      };
      speaker.node.connect(c.destination);
      if (muted) speaker.node.disconnect();
      c.onstatechange = audioStateChanged;
      audioStateChanged();
    }).catch((e) => {
      console.warn('TONARELLO: no sound:', e);
      speaker.node = null;
      speaker.failed = true;
    });
  }

  // A context the browser suspended (another tab's sound, a phone's call,
  // the device asleep) runs again on the next key; one it closed cannot,
  // and the page says so. True where the key only brings the sound back.
  function wakeAudio() {
    const c = speaker.ctx;
    if (!c || state !== 'running') return false;
    if (c.state === 'suspended' || c.state === 'interrupted') {
      c.resume().catch(() => soundLost());
    } else if (c.state === 'closed') {
      soundLost();
    }
    return clock.stoppedAtMs !== null;
  }

  const SOUND_STOPPED = 'The browser has stopped the sound: press a key or click to bring it back.';

  // Once the audio has run, a context the browser suspends stops the
  // programs' time with it, and the page says what brings it back; when it
  // runs again, the programs go on from where they stood, everything they
  // placed on the page clock moved on by the time it stood.
  function audioStateChanged() {
    const c = speaker.ctx;
    if (c.state === 'running') {
      speaker.hasRun = true;
      if (clock.stoppedAtMs !== null) soundBack();
      // Sounding after all, later than the page waited for.
      if (soundEl.textContent === SOUND_SILENT) soundEl.hidden = true;
      catchUp();
    } else if (c.state === 'closed' && clock.stoppedAtMs !== null) {
      // It will not come back: the programs go on, and the page says so.
      soundBack();
      soundLost();
    } else if ((c.state === 'suspended' || c.state === 'interrupted') && speaker.hasRun &&
               state === 'running' && clock.stoppedAtMs === null) {
      clock.stoppedAtMs = performance.now();
      soundEl.textContent = SOUND_STOPPED;
      soundEl.hidden = false;
    }
  }

  function soundBack() {
    const stood = performance.now() - clock.stoppedAtMs;
    clock.stoppedAtMs = null;
    clock.stoodMs += stood;
    clock.originMs += stood;
    if (clock.scoreMs !== null) clock.scoreMs += stood;
    if (speaker.pageRefMs !== null) speaker.pageRefMs += stood;
    speaker.silentSinceMs += stood;
    for (const k of keyQueue) k.atMs += stood;
    lastKeyMs += stood;
    for (const f of frames) f.dueMs += stood;
    showFrames();
    if (soundEl.textContent === SOUND_STOPPED) soundEl.hidden = true;
  }

  function soundLost() {
    soundEl.textContent = 'No sound: the browser has closed the page\'s audio. Reload the page to hear it again.';
    soundEl.hidden = false;
  }

  // The page could not play: no context, or one that never ran.
  const SOUND_SILENT = 'No sound: the browser\'s audio did not start, so this run is silent.';
  function soundSilent() {
    soundEl.textContent = SOUND_SILENT;
    soundEl.hidden = false;
  }

  function audioRunning() {
    return speaker.node !== null && speaker.ctx.state === 'running';
  }

  // Polls until cond() holds or ms have passed.
  async function until(cond, ms) {
    const endMs = performance.now() + ms;
    while (!cond() && performance.now() < endMs) await new Promise((r) => setTimeout(r, 5));
  }

  // Waits until the audio runs or cannot, so that the first tone of a tune
  // is neither late nor clipped. A context can be "running" with its clock
  // still standing while its output starts (a sound server's stream takes
  // most of a second), and then run fast while the output's buffer fills:
  // the page clock is tied to the audio clock at the first change, so the
  // first time the audio clock must be keeping the page clock's pace by then.
  // The program about to sound starts once the audio has (its clock begins
  // there), so that none of its changes is lost to a slow output.
  async function audioSettled() {
    if (speaker.moving || virtualClock) return;
    const c = speaker.ctx;
    if (c) await until(() => speaker.failed || c.state === 'closed' || audioRunning(), AUDIO_RUNNING_MS);
    if (!audioRunning()) {
      // Not waited for again; a context that runs later still sounds.
      speaker.moving = true;
      if (speaker.failed || c) soundSilent();
      return;
    }
    // Page and audio times, in ms, over the last AUDIO_PACE_MS.
    const seen = [];
    await until(() => {
      const now = { pageMs: performance.now(), audioMs: c.currentTime * 1000 };
      seen.push(now);
      while (seen.length > 2 && now.pageMs - seen[1].pageMs >= AUDIO_PACE_MS) seen.shift();
      const from = seen[0];
      const pageMs = now.pageMs - from.pageMs;
      const audioMs = now.audioMs - from.audioMs;
      const pace = pageMs >= AUDIO_PACE_MS && audioMs > 0 && Math.abs(audioMs - pageMs) <= AUDIO_PACE_SLACK_MS;
      // Read at the start of a short task, the two clocks agree (the audio
      // clock stands still while a task runs): the tie is made here.
      if (pace) tieClocks(now.pageMs, c.currentTime * c.sampleRate);
      return c.state !== 'running' || pace;
    }, AUDIO_MOVING_MS);
    // Keeping pace, or never going to: either way not waited for again.
    speaker.moving = true;
  }

  // A tone that began before the audio ran is heard from the moment it runs.
  function catchUp() {
    if (audioRunning() && !virtualClock && speaker.divisor !== 0 && speaker.pageRefMs === null)
      placeChange(performance.now(), speaker.divisor, false);
  }

  // pageMs on the page clock is audio frame `frame`; a tie counts as the
  // start of a silence, so the next change keeps it.
  function tieClocks(pageMs, frame) {
    speaker.pageRefMs = pageMs;
    speaker.frameRef = frame;
    if (speaker.divisor === 0) speaker.silentSinceMs = pageMs;
  }

  function placeChange(atMs, divisor, keyed) {
    const c = speaker.ctx;
    // The two clocks are tied once, and again after a second of silence,
    // where a correction cannot be heard.
    if (speaker.pageRefMs === null || (speaker.divisorWas === 0 && atMs - speaker.silentSinceMs > 1000))
      tieClocks(performance.now(), c.currentTime * c.sampleRate);
    const lead = keyed ? KEY_LEAD_MS : AUDIO_LEAD_MS;
    speaker.leadMs = lead;
    const frame = (atMs - speaker.pageRefMs + lead) * (c.sampleRate / 1000) + speaker.frameRef;
    speaker.node.port.postMessage({ type: 'change', frame, divisor });
    if (tracing) placedChanges.push([frame, divisor]);
  }

  // The web speaker sink's output: at atMs of score time the speaker takes
  // the timer divisor (0: silent).
  function setSpeaker(atMs, divisor, keyed) {
    if (tracing) speakerChanges.push([atMs, divisor]);
    const pageMs = virtualClock ? atMs : clock.originMs + atMs;
    if (divisor === 0 && speaker.divisor !== 0) speaker.silentSinceMs = pageMs;
    speaker.divisorWas = speaker.divisor;
    speaker.divisor = divisor;
    if (virtualClock || !speaker.ctx) return;
    if (audioRunning()) placeChange(pageMs, divisor, keyed);
  }

  // --- trace ----------------------------------------------------------------------------

  const traceLines = [];
  function trace(line) {
    if (!tracing) return;
    traceLines.push(line);
    console.log(line);
  }

  // --- programs ---------------------------------------------------------------------------

  const factories = new Map();
  // What could not be fetched, for the page's notice.
  const missing = new Set();
  const binaries = new Map();

  // Each program is a script defining `<name>_module` beside its WebAssembly;
  // both are fetched once and kept.
  function loadProgram(name) {
    if (!/^[a-z0-9_]+$/.test(name)) return Promise.resolve(null);
    if (!factories.has(name)) {
      factories.set(name, new Promise((resolve) => {
        const script = document.createElement('script');
        script.src = `${name}.js`;
        script.onload = () => resolve(window[`${name}_module`] || null);
        script.onerror = () => {
          missing.add(`${name}.js`);
          resolve(null);
        };
        document.head.appendChild(script);
      }));
      binaries.set(name, fetch(`${name}.wasm`)
        .then((r) => (r.ok ? r.arrayBuffer() : null))
        .then((bytes) => {
          if (!bytes) missing.add(`${name}.wasm`);
          return bytes;
        })
        .then((bytes) => (bytes ? WebAssembly.compile(bytes) : null))
        .catch(() => null));
    }
    return Promise.all([factories.get(name), binaries.get(name)]).then(([factory, wasm]) =>
      factory && wasm ? { factory, wasm } : null);
  }

  let depth = 0;

  async function run(name) {
    const program = await loadProgram(name);
    if (!program) return -1;
    const top = depth === 0;
    let instance;
    try {
      instance = await program.factory({
        host: hostPorts,
        programName: name,
        isTop: top,
        print: (text) => console.log(text),
        printErr: (text) => console.warn(text),
        instantiateWasm: (imports, receive) => {
          WebAssembly.instantiate(program.wasm, imports).then((inst) => receive(inst),
            (e) => console.error(`TONARELLO: ${name} will not start:`, e));
          return {};
        },
      });
    } catch (e) {
      console.error(`TONARELLO: ${name} will not start:`, e);
      return -1;
    }
    ++depth;
    try {
      const code = await instance.ccall('main', 'number', [], [], { async: true });
      await reachScore();
      instance._web_console_end();
      return code;
    } finally {
      --depth;
    }
  }

  async function spawn(name) {
    await reachScore();
    // The child's tones go to the same speaker: it should be sounding.
    await audioSettled();
    try {
      return await run(name);
    } catch (e) {
      // A child that dies leaves its parent running, as a process would;
      // its status is that of a program ended by abort.
      console.error(`TONARELLO: ${name} stopped:`, e);
      return 128 + 6;
    }
  }

  const hostPorts = {
    screenTake,
    screenGive,
    nextKey: async () => {
      await reachScore();
      clock.scoreMs = null;
      if (keyQueue.length) return takeKey();
      waiting = true;
      const code = await nextKey();
      waiting = false;
      return code;
    },
    sleepUntil,
    speaker: setSpeaker,
    spawn,
    trace,
    get virtualClock() {
      return virtualClock;
    },
    get virtualMs() {
      return clock.virtualMs;
    },
    set virtualMs(ms) {
      clock.virtualMs = ms;
    },
    get originMs() {
      return clock.originMs;
    },
    get speakerDivisor() {
      return speaker.divisor;
    },
    get lastKeyMs() {
      return lastKeyMs;
    },
  };

  // --- the page's road ----------------------------------------------------------------

  let state = 'loading';
  let waiting = false;
  let answeredMs = null;
  let exitCode = null;

  function answerStart(atMs) {
    const wake = startWaiter;
    startWaiter = null;
    answeredMs = atMs;
    if (speaker.ctx) speaker.ctx.resume();
    wake();
  }

  // --- the page around the screen --------------------------------------------------

  const noticeEl = document.getElementById('notice');
  const soundEl = document.getElementById('sound');
  const pausedEl = document.getElementById('paused');
  const againEl = document.getElementById('again');
  const muteEl = document.getElementById('mute');
  const fullEl = document.getElementById('full');
  let muted = false;

  // What keeps the page from running, in words, over the screen.
  function notice(html) {
    noticeEl.innerHTML = html;
    noticeEl.hidden = false;
  }

  // Without the keyboard's focus, keys go elsewhere: the page says so.
  function showFocus() {
    const lost = (state === 'running' || state === 'start') && (document.hidden || !focused);
    pausedEl.textContent = `Keys go elsewhere: ${touchDevice() ? 'tap' : 'click'} to bring them back`;
    pausedEl.hidden = !lost;
  }
  let focused = true;

  // Mute is a toggle with one label, pressed while the sound is off.
  function setMuted(on) {
    muted = on;
    muteEl.setAttribute('aria-pressed', String(on));
    if (!speaker.node) return;
    if (on) speaker.node.disconnect();
    else speaker.node.connect(speaker.ctx.destination);
  }

  function setUpControls() {
    // A click leaves no focus on a button, so that the next Enter is the
    // program's.
    const button = (el, act) => el.addEventListener('click', (ev) => {
      act();
      if (ev.detail > 0) el.blur();
    });
    button(muteEl, () => setMuted(!muted));
    if (document.fullscreenEnabled) {
      button(fullEl, () => {
        if (document.fullscreenElement) document.exitFullscreen();
        else document.documentElement.requestFullscreen().catch(() => {});
      });
      // What a press would do.
      document.addEventListener('fullscreenchange', () => {
        fullEl.textContent = document.fullscreenElement ? 'Exit full screen' : 'Full screen';
      });
    } else {
      fullEl.hidden = true;
    }
    button(againEl, playAgain);
    window.addEventListener('blur', () => {
      focused = false;
      showFocus();
    });
    window.addEventListener('focus', () => {
      focused = true;
      showFocus();
    });
    document.addEventListener('visibilitychange', showFocus);
    window.addEventListener('pointerdown', () => {
      focused = true;
      showFocus();
    });
  }

  // --- touch ---------------------------------------------------------------------------

  // The note keys as the scale chart shows them, column by column, with the
  // note each sounds; then the menu's keys.
  const NOTE_COLUMNS = [
    [['A', 'b'], ['S', 'c'], ['D', 'd'], ['F', 'e'], ['J', 'f'], ['K', 'g'], ['l', 'a'], [';', 'b']],
    [['Q', 'c'], ['W', 'd'], ['E', 'e'], ['R', 'f'], ['U', 'g'], ['I', 'a'], ['O', 'b'], ['P', 'c']],
    [['Z', 'a#'], ['X', 'c#'], ['C', 'd#'], ['M', 'f#'], [',', 'g#'], ['.', 'a#']],
    [['1', 'c#'], ['2', 'd#'], ['5', 'f#'], ['7', 'g#'], ['8', 'a#'], ['[', 'c#']],
  ];

  function makePad() {
    const key = (label, codes, note, place) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.tabIndex = -1;
      b.dataset.codes = codes.join(' ');
      b.textContent = label;
      if (note) {
        const n = document.createElement('small');
        n.textContent = ` ${note}`;
        b.appendChild(n);
      }
      if (place) b.style.gridArea = place;
      return b;
    };
    const digits = document.createElement('div');
    digits.className = 'digits';
    for (let d = 1; d <= 9; ++d) digits.appendChild(key(String(d), [48 + d]));
    pad.appendChild(digits);
    NOTE_COLUMNS.forEach((column, c) => column.forEach(([label, note], r) => {
      pad.appendChild(key(label, [label.toLowerCase().charCodeAt(0)], note, `${r + 2} / ${c + 1}`));
    }));
    pad.appendChild(key('Enter', [13], null, '8 / 3 / 9 / 5'));
    pad.appendChild(key('Esc', [27], null, '9 / 3 / 10 / 5'));
    pad.style.gridTemplateRows = 'repeat(9, 1fr)';
    // Each finger's touch is a key of its own, in the order they land.
    pad.addEventListener('pointerdown', (ev) => {
      const b = ev.target.closest('button');
      ev.preventDefault();
      if (!b) return;
      b.classList.add('on');
      setTimeout(() => b.classList.remove('on'), 120);
      const codes = b.dataset.codes.split(' ').map(Number);
      if (startWaiter) answerStart(ev.timeStamp);
      else if (state === 'running') giveCodes(codes, ev.timeStamp);
    });
    // A tap on the screen is any key.
    display.addEventListener('pointerdown', (ev) => {
      if (ev.pointerType !== 'touch' || state !== 'running' || startWaiter) return;
      ev.preventDefault();
      giveCodes([32], ev.timeStamp);
    });
  }

  function showPad() {
    if (!pad.hidden) return;
    pad.hidden = false;
    fit();
    // The page's words say tap from now on.
    if (startWaiter) drawLine(startLine());
    showFocus();
  }

  // A device with touch, as the on-screen keys are shown for one.
  function touchDevice() {
    return !pad.hidden;
  }

  function setUpTouch() {
    makePad();
    if (matchMedia('(pointer: coarse)').matches || matchMedia('(any-pointer: coarse)').matches) showPad();
    window.addEventListener('touchstart', showPad, { passive: true });
  }

  // --- the page's road ----------------------------------------------------------------

  // Browsers do not run WebAssembly modules into a page opened from a file,
  // and a page without its font or key table has nothing to draw with: the
  // page says why and what to do instead of staying blank.
  function cannotStart() {
    if (location.protocol === 'file:') {
      return 'TONARELLO cannot run from a file: browsers do not let a page opened from a file ' +
        'load its programs. Serve this folder over HTTP and open it from there, for example with ' +
        '<code>python3 -m http.server 8080</code> in this folder, then <code>http://localhost:8080/</code>.';
    }
    const absent = [];
    if (typeof TONARELLO_FONT === 'undefined') absent.push('font.js (the screen\'s font)');
    if (typeof TonarelloKeys === 'undefined') absent.push('keys.js (the key table)');
    if (absent.length) {
      return `TONARELLO could not be loaded: ${absent.join(' and ')} did not load. ` +
        'The site needs every file of its folder beside index.html.';
    }
    return null;
  }

  function registerWorker() {
    if (!('serviceWorker' in navigator) || !window.isSecureContext || !/^https?:$/.test(location.protocol)) return;
    navigator.serviceWorker.register('sw.js').catch((e) => console.warn('TONARELLO: no offline copy:', e.message));
  }

  async function main() {
    const why = cannotStart();
    if (why) {
      state = 'failed';
      notice(why);
      return;
    }
    setUpControls();
    setUpTouch();
    fit();
    window.addEventListener('resize', fit);
    // The help line and its controls take more room or less as what they
    // show changes (Play again, a word about the sound, a longer label):
    // the screen and the on-screen keys are fitted again to what is left.
    if (typeof ResizeObserver === 'function') {
      let barSize = '';
      new ResizeObserver(() => {
        const size = `${bar.offsetWidth}x${bar.offsetHeight}`;
        if (size === barSize) return;
        fit();
        barSize = `${bar.offsetWidth}x${bar.offsetHeight}`;
      }).observe(bar);
    }
    // A new pixel ratio (zoom, another display) need not resize the window.
    const watchRatio = () => {
      matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener('change', () => {
        fit();
        watchRatio();
      }, { once: true });
    };
    watchRatio();
    window.addEventListener('keydown', onKeyDown);
    registerWorker();
    // The menu program and its players are fetched while the start line waits.
    loadProgram('tonarela');
    loadProgram('opentune');
    loadProgram('exittune');
    if (!skipStart) {
      prepareAudio();
      drawLine(startLine());
      state = 'start';
      showFocus();
      await new Promise((resolve) => {
        startWaiter = resolve;
        window.addEventListener('pointerdown', (ev) => {
          if (startWaiter) answerStart(ev.timeStamp);
        });
      });
    }
    await runMenu();
  }

  function startLine() {
    const line = `Press a key or ${touchDevice() ? 'tap' : 'click'} to start TONARELLO`;
    return !audioPossible() && !virtualClock ? `${line} (no sound: this page is not on https)` : line;
  }

  async function runMenu() {
    pixels.fill(PIXELS[0]);
    ctx2d.putImageData(image, 0, 0);
    present();
    textEl.textContent = '';
    state = 'running';
    showFocus();
    clock.originMs = performance.now();
    try {
      exitCode = await run('tonarela');
      state = exitCode < 0 ? 'failed' : 'ended';
    } catch (e) {
      console.error('TONARELLO stopped:', e);
      state = 'failed';
    }
    showFocus();
    if (state === 'failed' && firstFrameMs === null) {
      drawLine('TONARELLO could not be loaded');
      notice(missing.size
        ? `TONARELLO could not be loaded: ${[...missing].join(', ')} could not be fetched from the site.`
        : 'TONARELLO could not be loaded: its programs would not start in this browser (the console says why).');
    }
    if (state === 'ended') againEl.hidden = false;
  }

  // After the closing credit line: the menu program again, from its start,
  // without loading the page again.
  function playAgain() {
    if (state !== 'ended') return;
    againEl.hidden = true;
    for (let i = 0; i < COLS * ROWS; ++i) video.set([0x20, DEFAULT, DEFAULT], i * 3);
    cursor.col = 0;
    cursor.row = 0;
    cursorShown = false;
    placeCursor();
    keyQueue.length = 0;
    clock.virtualMs = 0;
    exitCode = null;
    ++runs;
    runMenu();
  }
  let runs = 1;

  // --- what the tests read ------------------------------------------------------------------

  // Every cell's character and colours as the programs set them (-1: the
  // colours found at start), and as drawn: each cell's pixels read back from
  // the canvas, the paper where its glyph has no ink and the ink where it
  // has (null where the glyph has none), as PC colour numbers; -2 where the
  // cell's pixels disagree with its glyph.
  function cells() {
    const out = [];
    for (let row = 0; row < ROWS; ++row) {
      const line = [];
      for (let col = 0; col < COLS; ++col) {
        const i = (row * COLS + col) * 3;
        line.push({
          code: video[i],
          ch: TonarelloKeys.glyph(video[i]),
          fg: video[i + 1] === DEFAULT ? -1 : video[i + 1],
          bg: video[i + 2] === DEFAULT ? -1 : video[i + 2],
        });
      }
      out.push(line);
    }
    return out;
  }

  function drawn() {
    const data = new Uint32Array(ctx2d.getImageData(0, 0, COLS * CELL_W, ROWS * CELL_H).data.buffer);
    const colour = (px) => {
      const i = PIXELS.indexOf(px);
      return i < 0 ? -2 : i;
    };
    const out = [];
    for (let row = 0; row < ROWS; ++row) {
      const line = [];
      for (let col = 0; col < COLS; ++col) {
        const ch = video[(row * COLS + col) * 3];
        let ink = null;
        let paper = null;
        let p = row * CELL_H * COLS * CELL_W + col * CELL_W;
        for (let y = 0; y < CELL_H; ++y, p += COLS * CELL_W) {
          const bits = TONARELLO_FONT[ch * CELL_H + y];
          for (let x = 0; x < CELL_W; ++x) {
            const c = colour(data[p + x]);
            if (bits & (0x80 >> x)) ink = ink === null || ink === c ? c : -2;
            else paper = paper === null || paper === c ? c : -2;
          }
        }
        line.push({ fg: ink, bg: paper });
      }
      out.push(line);
    }
    return out;
  }

  window.tonarello = {
    get state() {
      return state;
    },
    // Nothing more will happen until a key is typed, or ever.
    get idle() {
      if (frames.length) return false;
      return state === 'ended' || state === 'failed' || (state === 'running' && waiting && keyQueue.length === 0);
    },
    get exitCode() {
      return exitCode;
    },
    get keysQueued() {
      return keyQueue.length;
    },
    get runs() {
      return runs;
    },
    // The page's canvas is up to date with the screen.
    get presented() {
      return !presentPending && presented > 0;
    },
    // The size the screen is shown at: display pixels for each of its own.
    get deviceScale() {
      return deviceScale;
    },
    get audioContext() {
      return speaker.ctx;
    },
    cells,
    drawn,
    cursor: () => ({ col: cursor.col + 1, row: cursor.row + 1, shown: cursorShown }),
    text: () => textEl.textContent,
    trace: traceLines,
    placedChanges,
    speakerChanges,
    shownFrames,
    // From the answer to the start line to the welcome panel drawn, and to
    // the next frame the page paints, in milliseconds.
    get welcomeMs() {
      return answeredMs === null || firstFrameMs === null ? null : firstFrameMs - answeredMs;
    },
    get welcomePaintedMs() {
      return answeredMs === null || firstPaintMs === null ? null : firstPaintMs - answeredMs;
    },
    audio: () => new Promise((resolve) => {
      if (!speaker.node) {
        resolve({ running: false, state: speaker.ctx ? speaker.ctx.state : 'none' });
        return;
      }
      speaker.stats = (s) => resolve({ running: speaker.ctx.state === 'running', sampleRate: speaker.ctx.sampleRate, ...s });
      speaker.node.port.postMessage({ type: 'stats' });
    }),
  };

  main();
  return hostPorts;
})();
