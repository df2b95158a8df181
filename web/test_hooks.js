// What the tests read: the page's state, the cells as the programs set them
// and as the canvas shows them, the trace and the sound, as window.tonarello.
'use strict';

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
    if (framesDue.length) return false;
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
  // The speaker's way out: its volume's gain, and whether it is cut off.
  get audioOutput() {
    return speaker.volume ? { gain: speaker.volume.gain.value, muted: settings.muted } : null;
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
