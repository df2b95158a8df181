// The page's road: why it cannot start, the start line, the menu program's
// run and Play again. The page's scripts share one scope, each giving the
// others what it declares at its top; this one, loaded last, starts the
// page.
//
// URL parameters: clock=virtual (every wait returns at once and advances the
// clock by its length), start=1 (no start line, and so no sound), trace=1
// (every sound, nosound and delay on the browser console).
'use strict';

const params = new URLSearchParams(location.search);
const virtualClock = params.get('clock') === 'virtual';
const skipStart = params.get('start') === '1';
const tracing = params.get('trace') === '1';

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
  forgetSpoken();
  recordingRestart();
  saveEl.disabled = false;
  state = 'running';
  showFocus();
  clock.originMs = performance.now();
  try {
    exitCode = await runProgram('tonarela');
    recordingEnd();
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

main();
