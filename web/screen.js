// The page's screen: the cells, colours and cursor all the programs write
// on, drawn with the font into a canvas and fitted to the window, and the
// frames the programs give, each shown when the sound of its moment is
// heard.
'use strict';

const COLS = 80;
const ROWS = 25;
const CELL_W = 8;
const CELL_H = 16;
// A colour number meaning "the colours found at start": light grey on black.
const DEFAULT = 0xff;
const DEFAULT_FG = 7;
const DEFAULT_BG = 0;

// CGA text colours by PC colour number (1 is blue).
const PALETTE = [
  0x000000, 0x0000aa, 0x00aa00, 0x00aaaa, 0xaa0000, 0xaa00aa, 0xaa5500, 0xaaaaaa,
  0x555555, 0x5555ff, 0x55ff55, 0x55ffff, 0xff5555, 0xff55ff, 0xffff55, 0xffffff,
];
// As ImageData pixels: bytes r, g, b, a in memory, little-endian words.
const PIXELS = PALETTE.map((rgb) => (0xff000000 | ((rgb & 0xff) << 16) | (rgb & 0xff00) | (rgb >>> 16)) >>> 0);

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
  announceRows(lines);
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
  const lines = Array.from({ length: ROWS }, (_, r) =>
    r === 12 ? (' '.repeat(col0) + text).padEnd(COLS).slice(0, COLS) : ' '.repeat(COLS));
  textEl.textContent = lines.join('\n');
  announceRows(lines);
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
  showTurn();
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
const framesDue = [];
let frameTimer = null;

function screenTake(cells, heap32, cursorIndex) {
  // The screen as the programs left it, shown or not yet.
  const last = framesDue.length ? framesDue[framesDue.length - 1] : { cells: video, col: cursor.col, row: cursor.row };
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
  framesDue.push(frame);
  showFrames();
}

function showFrames() {
  if (frameTimer !== null) clearTimeout(frameTimer);
  frameTimer = null;
  // While the sound stands, so does the screen (soundBack shows on).
  if (clock.stoppedAtMs !== null) return;
  while (framesDue.length && framesDue[0].dueMs <= performance.now()) showFrame(framesDue.shift());
  if (framesDue.length) frameTimer = setTimeout(showFrames, framesDue[0].dueMs - performance.now());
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
