// The web edition in a real browser: headless chromium plays the site
// through, and what it shows, traces and sounds is held to the terminal
// edition's: the expected screens of the terminal tests, the terminal
// edition's own screens and trace on the same road, and the recorder's WAV.
//
//   node tests/web/web_test.js SITE_DIR NATIVE_BUILD_DIR [CASE_FILTER]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Browser } = require('./browser');
const { serve } = require('./server');
const { SoundServer, tonesOf, RATE_HZ } = require('./sound_server');

const [siteDir, buildDir, filter] = process.argv.slice(2);
if (!siteDir || !buildDir) {
  console.error('usage: web_test.js SITE_DIR NATIVE_BUILD_DIR [FILTER]');
  process.exit(2);
}
const binDir = path.join(buildDir, 'bin');
// Where the phone's end screens are saved, upright and sideways, if set.
const shots = process.env.TONARELLO_WEB_SHOTS;
const reference = path.join(buildDir, 'tests', 'web_reference');

const { keyOf, K, keys, road, hex } = require('./road');

// --- a small runner ---------------------------------------------------------------------

const results = [];
async function check(name, fn) {
  if (filter && !name.includes(filter)) return;
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${String(e.stack || e).split('\n').join('\n     ')}`);
  }
}
function assert(cond, what) {
  if (!cond) throw new Error(what);
}

// --- comparing screens ------------------------------------------------------------------

const ANY = '\u0001';
const VISIBLE = '\u0002';

// The rule of the terminal tests: every cell's character and background,
// the foreground of anything visible (a blank shows none), and the cursor.
// want: {cells: [[ch, fg, bg]], cursor: [col, row]}; cells from the page's
// hook. Returns a list of differences.
function differences(want, seen, seenCursor, drawnCells) {
  const diffs = [];
  for (let row = 0; row < 25; ++row) {
    for (let col = 0; col < 80; ++col) {
      const [wch, wfg, wbg] = want.cells[row][col];
      const s = seen[row][col];
      const blank = s.ch === ' ';
      let ok = s.bg === wbg && (blank || s.fg === wfg);
      if (wch === VISIBLE) ok = ok && !blank;
      else if (wch !== ANY) ok = ok && s.ch === wch;
      if (!ok) diffs.push(`col ${col + 1} row ${row + 1}: want '${wch}' fg ${wfg} bg ${wbg}, seen '${s.ch}' fg ${s.fg} bg ${s.bg}`);
      if (drawnCells) {
        // What the canvas shows: the colours found at start are light grey
        // on black.
        const d = drawnCells[row][col];
        const dbg = wbg === -1 ? 0 : wbg;
        const dfg = wfg === -1 ? 7 : wfg;
        if (d.bg !== dbg || (d.fg !== null && !blank && d.fg !== dfg) || (d.fg !== null && d.fg < 0)) {
          diffs.push(`col ${col + 1} row ${row + 1}: drawn fg ${d.fg} bg ${d.bg}, want fg ${dfg} bg ${dbg}`);
        }
      }
    }
  }
  if (seenCursor.col !== want.cursor[0] || seenCursor.row !== want.cursor[1]) {
    diffs.push(`cursor: want col ${want.cursor[0]} row ${want.cursor[1]}, seen col ${seenCursor.col} row ${seenCursor.row}`);
  }
  return diffs;
}

function assertSame(diffs, what) {
  assert(diffs.length === 0, `${what}: ${diffs.length} differences\n  ${diffs.slice(0, 12).join('\n  ')}`);
}

async function readScreen(page) {
  return page.eval(`({cells: tonarello.cells(), drawn: tonarello.drawn(), cursor: tonarello.cursor(),
    text: tonarello.text(), cursorBox: (() => {
      const c = document.getElementById('canvas').getBoundingClientRect();
      const k = document.getElementById('cursor');
      const b = k.getBoundingClientRect();
      // Where its middle is, and how many of the display's pixels high it is
      // against two screen lines' worth.
      return { shown: getComputedStyle(k).display !== 'none',
        col: Math.floor((b.left + b.width / 2 - c.left) / (c.width / 80)) + 1,
        row: Math.floor((b.top + b.height / 2 - c.top) / (c.height / 25)) + 1,
        lines: b.height / (c.height / 400), heightOff: Math.abs(b.height - (2 * c.height) / 400) * devicePixelRatio };
    })()})`);
}

// The cursor is shown where the screen has it: the two bottom lines of its
// cell, to the nearest display pixel.
function assertCursorDrawn(screen) {
  const b = screen.cursorBox;
  assert(b.shown, 'the cursor is not shown');
  assert(b.col === screen.cursor.col && b.row === screen.cursor.row && b.heightOff <= 1,
    `the cursor is drawn at col ${b.col} row ${b.row}, ${b.lines} lines high; the screen has col ${screen.cursor.col} row ${screen.cursor.row}`);
}

// The text element holds the characters of the cells, 25 lines of 80.
function assertText(screen) {
  const lines = screen.text.split('\n');
  assert(lines.length === 25, `the screen element has ${lines.length} lines`);
  lines.forEach((line, r) => {
    assert(line.length === 80, `line ${r + 1} of the screen element is ${line.length} long`);
    const cells = screen.cells[r].map((c) => c.ch).join('');
    assert(line === cells, `line ${r + 1} of the screen element: [${line}] but cells [${cells}]`);
  });
}

// Run in the page: how the screen lies in the window, and which glyph
// pixels the canvas does not show. A glyph pixel covers a square of the
// display's pixels (deviceScale on a side); among the display pixels whose
// centres lie in it, an ink pixel needs one at least half ink, a paper pixel
// one at least half paper, measured along the line from paper to ink; and
// blur only where a display pixel straddles a glyph pixel's edge.
/* global tonarello, TONARELLO_FONT */
function legibility() {
  const PALETTE = [0x000000, 0x0000aa, 0x00aa00, 0x00aaaa, 0xaa0000, 0xaa00aa, 0xaa5500, 0xaaaaaa,
    0x555555, 0x5555ff, 0x55ff55, 0x55ffff, 0xff5555, 0xff55ff, 0xffff55, 0xffffff];
  const rgb = (n) => [PALETTE[n] >> 16, (PALETTE[n] >> 8) & 255, PALETTE[n] & 255];
  const c = document.getElementById('canvas');
  const rect = c.getBoundingClientRect();
  const dpr = window.devicePixelRatio;
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const ds = c.width / 640;
  const cells = tonarello.cells();
  const bad = [];
  let checked = 0;
  const span = (a) => [Math.ceil(a * ds - 0.5), Math.ceil((a + 1) * ds - 0.5)];
  for (let row = 0; row < 25; ++row) {
    for (let col = 0; col < 80; ++col) {
      const cell = cells[row][col];
      const ink = rgb(cell.fg < 0 ? 7 : cell.fg & 15);
      const paper = rgb(cell.bg < 0 ? 0 : cell.bg & 7);
      const dir = ink.map((v, k) => v - paper[k]);
      const len2 = dir.reduce((a, v) => a + v * v, 0);
      if (len2 === 0) continue;
      for (let gy = 0; gy < 16; ++gy) {
        const bits = TONARELLO_FONT[cell.code * 16 + gy];
        const [y0, y1] = span(row * 16 + gy);
        for (let gx = 0; gx < 8; ++gx) {
          const isInk = (bits & (0x80 >> gx)) !== 0;
          const [x0, x1] = span(col * 8 + gx);
          let best = -Infinity;
          for (let y = y0; y < y1; ++y) {
            for (let x = x0; x < x1; ++x) {
              const i = (y * c.width + x) * 4;
              let f = 0;
              for (let k = 0; k < 3; ++k) f += (data[i + k] - paper[k]) * dir[k];
              f /= len2;
              best = Math.max(best, isInk ? f : 1 - f);
            }
          }
          ++checked;
          if (!(best >= 0.5)) bad.push(`col ${col + 1} row ${row + 1} '${cell.ch}' pixel ${gx},${gy} ${isInk ? 'ink' : 'paper'} ${best.toFixed(2)}`);
        }
      }
    }
  }
  // No blur beyond the edges: a display pixel that lies wholly inside one
  // glyph pixel shows exactly that pixel's colour.
  const inside = (d) => Math.floor(d / ds + 1e-9) === Math.ceil((d + 1) / ds - 1e-9) - 1;
  let blurred = 0;
  let whole = 0;
  const blurSeen = [];
  for (let y = 0; y < c.height; ++y) {
    if (!inside(y)) continue;
    const sy = Math.floor((y + 0.5) / ds);
    for (let x = 0; x < c.width; ++x) {
      if (!inside(x)) continue;
      const sx = Math.floor((x + 0.5) / ds);
      const cell = cells[sy >> 4][sx >> 3];
      const isInk = (TONARELLO_FONT[cell.code * 16 + (sy & 15)] & (0x80 >> (sx & 7))) !== 0;
      const want = isInk ? rgb(cell.fg < 0 ? 7 : cell.fg & 15) : rgb(cell.bg < 0 ? 0 : cell.bg & 7);
      const i = (y * c.width + x) * 4;
      ++whole;
      if (want.some((v, k) => Math.abs(data[i + k] - v) > 8)) {
        ++blurred;
        if (blurSeen.length < 6) blurSeen.push(`display pixel ${x},${y}: ${[data[i], data[i + 1], data[i + 2]]} for ${want}`);
      }
    }
  }
  return { bad, checked, blurred, whole, blurSeen, deviceScale: ds, canvasW: c.width, cssW: rect.width, cssH: rect.height,
    oneToOne: Math.abs(c.width - rect.width * dpr) < 0.5 && Math.abs(c.height - rect.height * dpr) < 0.5,
    fits: rect.left >= -0.01 && rect.top >= -0.01 && rect.right <= innerWidth + 0.01 && rect.bottom <= innerHeight + 0.01,
    span: Math.max(rect.width / innerWidth, rect.height / innerHeight) };
}

// Run in the page: what of it lies outside the window (each shown
// element's box, to within half a CSS pixel), and whether the page can
// scroll.
function outsideWindow() {
  const out = [];
  for (const e of document.body.querySelectorAll('*')) {
    if (e.tagName === 'SCRIPT' || e.getClientRects().length === 0) continue;
    const r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
      const name = e.id ? `#${e.id}` : `${e.tagName.toLowerCase()} [${e.textContent.trim().slice(0, 20)}]`;
      out.push(`${name} at ${r.left.toFixed(1)},${r.top.toFixed(1)} to ${r.right.toFixed(1)},${r.bottom.toFixed(1)}`);
    }
  }
  const se = document.scrollingElement;
  if (se.scrollHeight > se.clientHeight || se.scrollWidth > se.clientWidth) {
    out.push(`the page scrolls: ${se.scrollWidth}x${se.scrollHeight} in ${se.clientWidth}x${se.clientHeight}`);
  }
  return out;
}

// Once the page has been through a frame: what it changed since is laid
// out and what it does before painting done.
function nextFrame(page) {
  return page.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))');
}

async function assertInWindow(page, what) {
  await nextFrame(page);
  const out = await page.eval(`(${outsideWindow.toString()})()`);
  assert(out.length === 0, `${what}: outside the ${await page.eval('`${innerWidth}x${innerHeight}`')} window: ${out.slice(0, 8).join('; ')}`);
}

// --- the page ---------------------------------------------------------------------------

let browser;
let server;

async function openPage(query, alone = false) {
  const page = await browser.newPage();
  await page.goto(`${server.url}${alone ? 'alone/' : ''}?${query}`);
  await page.waitFor('window.tonarello && tonarello.idle');
  return page;
}

async function press(page, list) {
  for (const k of list) await page.key(k.event);
  await page.waitFor('tonarello.idle');
}

async function closePage(page) {
  await browser.send('Target.closeTarget', { targetId: page.targetId });
}

// --- a MIDI keyboard ----------------------------------------------------------------------

// Web MIDI replaced before the page loads with inputs the test plays
// (headless chromium has no MIDI port, and no flag fakes one): `inputs`
// the ones plugged in from the start, `refuse` an access the user refused.
// In the page, midiTest counts the requests for access, plugs an input in
// later and plays MIDI bytes on one.
function fakeMidi(inputs, refuse) {
  return `(() => {
    const access = { inputs: new Map(), outputs: new Map(), sysexEnabled: false, onstatechange: null };
    const input = (id) => ({ id, name: 'test keyboard ' + id, type: 'input', state: 'connected', onmidimessage: null });
    for (const id of ${JSON.stringify(inputs)}) access.inputs.set(id, input(id));
    window.midiTest = {
      asked: 0,
      plug(id) {
        const port = input(id);
        access.inputs.set(id, port);
        if (access.onstatechange) access.onstatechange({ port });
      },
      play(id, bytes) {
        const port = access.inputs.get(id);
        if (port.onmidimessage) port.onmidimessage(new MIDIMessageEvent('midimessage', { data: new Uint8Array(bytes) }));
      },
    };
    Object.defineProperty(navigator, 'requestMIDIAccess', { configurable: true, value: () => {
      ++midiTest.asked;
      return ${refuse} ? Promise.reject(new DOMException('refused by the user', 'SecurityError')) : Promise.resolve(access);
    } });
  })()`;
}

async function openMidiPage(query, inputs, refuse = false) {
  const page = await browser.newPage();
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: fakeMidi(inputs, refuse) });
  await page.goto(`${server.url}alone/?${query}`);
  await page.waitFor('window.tonarello && tonarello.state !== "loading"');
  return page;
}

async function pressMidi(page) {
  const b = await page.eval(`(() => { const r = document.getElementById('midi').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  await page.click(b.x, b.y);
}

// The MIDI control's words and whether it shows pressed, once they change
// from what they were.
async function midiControl(page, was = null) {
  const read = `(() => { const m = document.getElementById('midi'); return m.textContent + '|' + m.getAttribute('aria-pressed'); })()`;
  if (was !== null) await page.waitFor(`${read} !== ${JSON.stringify(was)}`, 3000);
  return page.eval(read);
}

// The calls of the trace from line `from` on, without their times.
async function tracedCalls(page, from) {
  return (await page.eval('tonarello.trace')).slice(from).map((l) => l.split(' ').slice(1).join(' '));
}

// --- the cases --------------------------------------------------------------------------

const sheetKeys = [['ScaleChart', K.enter], ['Silent', keyOf('1')], ['Noel', keyOf('2')],
  ['Joy', keyOf('3')], ['Away', keyOf('4')], ['Bethlehem', keyOf('5')], ['Angels', keyOf('6')],
  ['Midnight', keyOf('7')], ['Hark', keyOf('8')], ['Faithful', keyOf('9')]];

const screenCases = [
  { name: 'ContinuePromptWithoutPlayers', alone: true, steps: [] },
  { name: 'ContinuePromptAfterOpeningCredit', alone: false, steps: [] },
  { name: 'Menu', alone: true, steps: [[keyOf('x')]] },
  ...sheetKeys.map(([name, key], i) => ({ name, alone: i % 4 !== 2, steps: [[keyOf('x')], [key]] })),
  { name: 'AwayAfterHark', alone: true, steps: [[keyOf('x')], [keyOf('8')], [K.esc], [keyOf('4')]] },
  { name: 'ExitWithoutPlayers', alone: true, steps: [[keyOf('x')], [K.esc]], ends: true },
  { name: 'ExitAfterClosingCredit', alone: false, steps: [[keyOf('x')], [K.esc]], ends: true },
];

function wavSamples(file) {
  return wavOf(fs.readFileSync(file));
}

// The samples of a WAV file's bytes, its header held to the recorder's.
function wavOf(b) {
  assert(b.toString('latin1', 0, 4) === 'RIFF' && b.toString('latin1', 8, 12) === 'WAVE', 'not a WAV file');
  let pos = 12;
  while (pos + 8 <= b.length) {
    const id = b.toString('latin1', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    if (id === 'fmt ') {
      assert(b.readUInt16LE(pos + 8) === 1 && b.readUInt16LE(pos + 10) === 1, 'not mono PCM');
      assert(b.readUInt32LE(pos + 12) === 48000 && b.readUInt16LE(pos + 22) === 16, 'not 16-bit 48 kHz');
    }
    if (id === 'data') {
      assert(b.readUInt32LE(4) === b.length - 8 && pos + 8 + size === b.length, 'the header\'s sizes are not the file\'s');
      return new Int16Array(b.buffer.slice(b.byteOffset + pos + 8, b.byteOffset + pos + 8 + size));
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// The opening tune as the terminal edition plays it under the virtual
// clock, heard through a speaker model: its recording and its trace, made
// once each.
const opening = {};
function nativeOpening(speakerModel = 'ideal') {
  if (opening[speakerModel]) return opening[speakerModel];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-wav-'));
  try {
    const wav = path.join(dir, 'opentune.wav');
    const tracePath = path.join(dir, 'trace');
    execFileSync(path.join(binDir, 'opentune'), [], {
      env: { ...process.env, TONARELLO_CLOCK: 'virtual', TONARELLO_AUDIO: `wav:${wav}`, TONARELLO_TRACE: tracePath,
        TONARELLO_SPEAKER: speakerModel },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    opening[speakerModel] = { samples: wavSamples(wav), trace: fs.readFileSync(tracePath, 'utf8').trim().split('\n') };
    return opening[speakerModel];
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The tones a trace sounds: where each begins (ms), at the pitch the
// speaker really gives, and whether silence came before it.
function scoreTones(trace) {
  const tones = [];
  let sounding = 0;
  for (const line of trace) {
    const [ms, , call, arg] = line.split(' ');
    if (call === 'sound' && Number(arg) > 18 && Number(arg) !== sounding) {
      const divisor = Math.floor(1193181 / Number(arg));
      tones.push({ ms: Number(ms), freqHz: 1193181 / divisor, afterSilence: sounding === 0 });
      sounding = Number(arg);
    } else if (call === 'nosound') {
      sounding = 0;
    }
  }
  return tones;
}

// Recorded tones against the score's, in order from the first recorded one
// (taken as the score's first): the same pitch within 0.5 %, none missing,
// none added. The last recorded tone may be cut short by the end of the
// recording and is left out.
function pitchProblems(recorded, score) {
  const problems = [];
  if (recorded.length < 2) return ['no tones recorded'];
  recorded.slice(0, -1).forEach((r, k) => {
    const s = score[k];
    if (!s) problems.push(`tone ${k + 1} (${r.freqHz.toFixed(2)} Hz) is not in the score`);
    else if (Math.abs(r.freqHz - s.freqHz) / s.freqHz > 0.005) {
      problems.push(`tone ${k + 1}: ${r.freqHz.toFixed(2)} Hz, the score ${s.freqHz.toFixed(2)} Hz`);
    }
  });
  return problems;
}

async function main() {
  server = await serve(path.resolve(siteDir));
  browser = await Browser.launch();
  const expected = JSON.parse(execFileSync(reference, ['screens'], { encoding: 'utf8' }));

  // Every screen of the terminal tests, read from the cells, the canvas and
  // the text element.
  for (const c of screenCases) {
    await check(`screen ${c.name}${c.alone ? ' (players missing)' : ''}`, async () => {
      const page = await openPage('clock=virtual&start=1', c.alone);
      try {
        for (const step of c.steps) await press(page, step);
        const state = await page.eval('tonarello.state');
        assert(state === (c.ends ? 'ended' : 'running'), `the program is ${state}`);
        if (c.ends) assert((await page.eval('tonarello.exitCode')) === 0, 'exit code not 0');
        const s = await readScreen(page);
        assertSame(differences(expected[c.name], s.cells, s.cursor, s.drawn), c.name);
        assertText(s);
        assertCursorDrawn(s);
        assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
      } finally {
        await closePage(page);
      }
    });
  }

  // The screen fills the window at any size and zoom, every glyph legible:
  // each pixel of each cell's glyph, where it lands on the canvas (one
  // canvas pixel for each display pixel), shows the glyph's ink or paper
  // for at least half of one display pixel.
  await check('screen: fills the window at every size and zoom, every glyph cell showing its glyph', async () => {
    const page = await openPage('clock=virtual&start=1', true);
    try {
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      // [width, height, pixel ratio]: laptops, full HD, a small window, the
      // first two at 125 % and 200 % zoom, and a narrow phone.
      const views = [[1366, 768, 1], [1366, 657, 1], [1920, 1080, 1], [800, 600, 1],
        [1093, 614, 1.25], [683, 384, 2], [1093, 526, 1.25], [683, 328, 2], [320, 568, 2]];
      for (const [width, height, ratio] of views) {
        await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: ratio, mobile: false });
        await page.waitFor(`document.getElementById('canvas').dataset.fittedTo === '${width}x${height}@${ratio}' && tonarello.presented`);
        const r = await page.eval(`(${legibility.toString()})()`);
        const what = `${width}x${height} at ratio ${ratio}`;
        assert(r.oneToOne, `${what}: the canvas is ${r.canvasW} pixels wide for ${r.cssW * ratio} display pixels`);
        assert(r.fits, `${what}: the screen (${r.cssW}x${r.cssH}) does not fit`);
        assert(r.span >= 0.9, `${what}: the screen spans ${(100 * r.span).toFixed(1)} % of the window`);
        assert(r.bad.length === 0, `${what}, ${r.deviceScale} display pixels for each: ${r.bad.length} glyph pixels wrong: ${r.bad.slice(0, 6).join('; ')}`);
        assert(r.blurred === 0, `${what}: ${r.blurred} of ${r.whole} display pixels inside a glyph pixel blurred: ${r.blurSeen.join('; ')}`);
        await assertInWindow(page, what);
        console.log(`     ${what}: ${r.deviceScale.toFixed(3)} display pixels for each, ${(100 * r.span).toFixed(1)} % of the window, ` +
          `${r.checked} glyph pixels legible, ${r.whole} display pixels inside one exact`);
      }
    } finally {
      await closePage(page);
    }
  });

  // The same road typed in both editions: the same screen after every step
  // and the same trace, line for line.
  await check('road: every screen and the whole trace as the terminal edition', async () => {
    const native = JSON.parse(execFileSync(reference,
      ['road', ...road.map((step) => hex(step.map((k) => k.bytes).join('')))], { encoding: 'utf8' }));
    assert(native.settled && native.exited, 'the terminal edition did not go the whole road');
    const page = await openPage('clock=virtual&start=1&trace=1');
    try {
      const screens = [await readScreen(page)];
      for (const step of road) {
        await press(page, step);
        screens.push(await readScreen(page));
      }
      screens.forEach((s, i) => {
        const want = native.screens[i];
        const cells = { cells: want.cells, cursor: want.cursor };
        assertSame(differences(cells, s.cells, s.cursor, null), `after step ${i}`);
      });
      const trace = page.console.filter((m) => m.type === 'log').map((m) => m.text);
      assert(trace.length === native.trace.length,
        `${trace.length} trace lines, the terminal edition ${native.trace.length}`);
      trace.forEach((line, i) => assert(line === native.trace[i],
        `trace line ${i + 1}: [${line}], the terminal edition [${native.trace[i]}]`));
      assert((await page.eval('tonarello.state')) === 'ended', 'tonarela did not end');
      assert((await page.eval('tonarello.exitCode')) === 0, 'exit code not 0');
      const last = screens[screens.length - 1].cells;
      const credit = last[23].map((c) => c.ch).join('');
      assert(credit.startsWith('Adaptation,Arrangement,and Programming by Quennelsworth'),
        `row 24 is [${credit}]`);
    } finally {
      await closePage(page);
    }
  });

  // The worklet's synthesiser, rendered offline from the opening tune's
  // changes as the page's speaker sink got them: at 48 kHz against the
  // terminal edition's recording, and at a context rate of 44.1 kHz against
  // the terminal edition's synthesiser run at that rate.
  function compareSamples(got, want, what) {
    assert(got.length === want.length, `${got.length} samples rendered, ${want.length} ${what}`);
    let worst = 0;
    let at = -1;
    let loud = 0;
    const first = want.findIndex((v, i) => Math.abs(got[i] - v) > 1);
    if (first >= 0) console.log(`     first difference at sample ${first}: ${got.slice(Math.max(0, first - 3), first + 8)} against ${Array.from(want.slice(Math.max(0, first - 3), first + 8))}`);
    for (let i = 0; i < want.length; ++i) {
      const d = Math.abs(got[i] - want[i]);
      if (d > worst) {
        worst = d;
        at = i;
      }
      if (Math.abs(want[i]) > 4000) ++loud;
    }
    assert(loud > want.length / 4, `the ${what} samples are mostly silent`);
    assert(worst <= 1, `sample ${at} differs by ${worst} (${got[at]} against ${want[at]})`);
    return worst;
  }

  // startFrame: the speaker's node is made that far into the context's
  // run, and the changes come in the context's frames, as the page places
  // them; what it renders from there is returned.
  function renderOffline(page, rateHz, samples, changesMs, startFrame = 0) {
    const changes = changesMs.map(([ms, divisor]) => [ms * (rateHz / 1000) + startFrame, divisor]);
    return page.eval(`(async () => {
      const ctx = new OfflineAudioContext(1, ${samples + startFrame}, ${rateHz});
      await ctx.audioWorklet.addModule('worklet.js');
      const wasm = await (await fetch('synth.wasm')).arrayBuffer();
      const start = () => {
        const node = new AudioWorkletNode(ctx, 'tonarello-speaker', {
          numberOfInputs: 0, outputChannelCount: [1],
          processorOptions: { wasm, amplitude: 0.25, changes: ${JSON.stringify(changes)} } });
        node.connect(ctx.destination);
      };
      if (${startFrame} > 0) ctx.suspend(${startFrame} / ${rateHz}).then(() => { start(); ctx.resume(); });
      else start();
      const out = (await ctx.startRendering()).getChannelData(0).subarray(${startFrame});
      return Array.from(out, (v) => Math.round(v * 32768));
    })()`);
  }

  await check('audio: offline render of the opening tune equals the recorder\'s WAV within 1 LSB, and the synthesiser at 44.1 kHz, however late the speaker is made', async () => {
    const want = nativeOpening().samples;
    const page = await openPage('clock=virtual&start=1&trace=1');
    try {
      // Nothing sounds before the opening tune, and the page now waits at
      // the prompt after it.
      const changes = await page.eval('tonarello.speakerChanges');
      assert(changes.length > 100, `only ${changes.length} changes reached the page's speaker`);
      const worst = compareSamples(await renderOffline(page, 48000, want.length, changes), want, 'recorded');
      console.log(`     ${want.length} samples at 48 kHz, largest difference ${worst}`);
      // Ten seconds at 44.1 kHz.
      const count = 441000;
      const native = JSON.parse(execFileSync(reference, ['render', '44100', String(count)], {
        input: changes.map(([ms, divisor]) => `${ms} ${divisor}`).join('\n'),
        maxBuffer: 64 << 20,
      }).toString());
      const worst44 = compareSamples(await renderOffline(page, 44100, count, changes), native, 'of the native synthesiser');
      console.log(`     ${count} samples at 44.1 kHz, largest difference ${worst44}`);
      // The same with the speaker made half a second into the context's run.
      const late = compareSamples(await renderOffline(page, 44100, count, changes, 128 * 172), native,
        'of the native synthesiser, the speaker made late');
      console.log(`     the same with the speaker made ${((128 * 172) / 44.1).toFixed(1)} ms into the context, largest difference ${late}`);
    } finally {
      await closePage(page);
    }
  });

  // Save recording: at the continue prompt after the opening tune, the file
  // the control downloads holds the terminal edition's recording of the
  // tune, header and all, heard through the speaker model chosen before the
  // run (TONARELLO_SPEAKER there); the click is no key for the program.
  for (const speakerModel of ['ideal', 'cone']) {
    await check(`save recording: at the continue prompt after the opening tune, the terminal edition's recording within 1 LSB (${speakerModel} speaker)`, async () => {
      const want = nativeOpening(speakerModel).samples;
      if (speakerModel !== 'ideal') {
        const before = await browser.newPage();
        await before.goto(`${server.url}alone/`);
        await before.eval(`localStorage.setItem('tonarello.settings', JSON.stringify({ speaker: '${speakerModel}' })), 1`);
        await closePage(before);
      }
      const page = await openPage('clock=virtual&start=1');
      try {
        const pressed = await page.eval("document.getElementById('cone').getAttribute('aria-pressed')");
        assert(pressed === String(speakerModel === 'cone'), `Cone speaker pressed ${pressed}`);
        // What the control hands the browser to download, kept; the browser
        // itself refuses it, so that no file is left on this machine.
        await browser.send('Browser.setDownloadBehavior', { behavior: 'deny' });
        await page.eval(`window.saved = []; const make = URL.createObjectURL;
          URL.createObjectURL = (blob) => { saved.push(blob); return make.call(URL, blob); }; 1`);
        const save = await page.eval(`(() => { const b = document.getElementById('save'); const r = b.getBoundingClientRect();
          return { text: b.textContent, disabled: b.disabled, x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
        assert(save.text === 'Save recording' && !save.disabled, `the control is [${save.text}], disabled ${save.disabled}`);
        await page.click(save.x, save.y);
        await page.waitFor('saved.length === 1', 10000);
        const file = await page.eval(`saved[0].arrayBuffer().then((b) => {
          let s = ''; const u = new Uint8Array(b); for (let i = 0; i < u.length; ++i) s += String.fromCharCode(u[i]); return btoa(s); })`);
        const got = wavOf(Buffer.from(file, 'base64'));
        const worst = compareSamples(Array.from(got), want, 'recorded by the terminal edition');
        console.log(`     ${got.length} samples saved, the terminal edition's ${want.length}, largest difference ${worst}`);
        assert((await page.eval('document.activeElement === document.body')), 'the control kept the focus');
        assert((await page.eval('tonarello.keysQueued')) === 0 && (await page.eval('tonarello.idle')), 'the click reached the program');
      } finally {
        await page.eval('localStorage.clear(), 1').catch(() => {});
        await closePage(page);
      }
    });
  }

  // The start line, its answer, the welcome panel and the sound it starts,
  // on the real clock with a page kept busy.
  await check('start line: a key starts the run with sound, not given to the program; no underrun under a busy page', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}?trace=1`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const line = (await page.eval('tonarello.text()')).split('\n')[12].trim();
      assert(line === 'Press a key or click to start TONARELLO', `start line [${line}]`);
      await page.key(keyOf('x').event);
      await page.waitFor('tonarello.welcomeMs !== null', 5000);
      const welcomeMs = await page.eval('tonarello.welcomeMs');
      console.log(`     welcome panel ${welcomeMs.toFixed(1)} ms after the key`);
      // 50 ms of work every 200 ms on the page's thread while the tune plays.
      await page.eval(`window.busy = setInterval(() => {
        const t = performance.now(); while (performance.now() - t < 50) {} }, 200); 1`);
      // Six seconds of the opening tune.
      await new Promise((r) => setTimeout(r, 6000));
      const audio = await page.eval('tonarello.audio()');
      assert(audio.running, `the audio is not running: ${JSON.stringify(audio)}`);
      assert(audio.changes >= 10, `only ${audio.changes} changes reached the worklet`);
      assert(audio.underruns === 0, `${audio.underruns} of ${audio.changes} changes came late`);
      console.log(`     ${audio.changes} changes at ${audio.sampleRate} Hz, ${audio.underruns} late, ` +
        `the closest ${audio.leastMarginMs.toFixed(1)} ms ahead of the rendering ` +
        `(the speaker began ${((audio.originFrame * 1000) / audio.sampleRate).toFixed(1)} ms into the context)`);
      // The waits chain: each begins where the ones before it add up to,
      // however late the busy page let it start; lateness never builds up.
      const delays = page.console.filter((m) => / opentune delay /.test(m.text))
        .map((m) => m.text.split(' ')).map(([ms, , , d]) => [Number(ms), Number(d)]);
      assert(delays.length >= 10, `only ${delays.length} waits traced`);
      let due = delays[0][0];
      let latest = 0;
      for (const [ms, d] of delays) {
        latest = Math.max(latest, ms - due);
        due += d;
      }
      console.log(`     ${delays.length} waits, the latest began ${latest.toFixed(1)} ms after its time`);
      assert(latest < 250, `a wait began ${latest} ms late: the waits do not chain`);
      // The x answered the start line: the program is still in its tune
      // and has no key waiting.
      const s = await readScreen(page);
      const row19 = s.cells[18].map((c) => c.ch).join('').trim();
      assert(row19 === '', `row 19 already shows [${row19}]`);
      assert((await page.eval('tonarello.keysQueued')) === 0, 'the start key was queued for the program');
    } finally {
      await closePage(page);
    }
  });

  // Play mode on the real clock: each note key's silence and its note on
  // the audio timeline 30 ms apart, as its waits put them, and in time for
  // the worklet with the shorter lead keys get.
  await check('play mode on the real clock: every note on time at the worklet', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}alone/?trace=1`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      await page.key(K.enter.event);
      await page.waitFor('tonarello.idle', 5000);
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      const notes = keys('qwerasdf');
      for (const k of notes) {
        await page.key(k.event);
        await page.waitFor('tonarello.idle', 5000);
        await new Promise((r) => setTimeout(r, 60));
      }
      const placed = await page.eval('tonarello.placedChanges');
      const audio = await page.eval('tonarello.audio()');
      assert(audio.running, 'the audio is not running');
      assert(placed.length === 2 * notes.length, `${placed.length} changes placed for ${notes.length} notes`);
      for (let i = 0; i < placed.length; i += 2) {
        assert(placed[i][1] === 0 && placed[i + 1][1] > 0, `change ${i}: ${JSON.stringify(placed.slice(i, i + 2))}`);
        const apart = placed[i + 1][0] - placed[i][0];
        const want = 30 * (audio.sampleRate / 1000);
        assert(Math.abs(apart - want) < 0.01, `note ${i / 2 + 1}: ${apart} frames after its silence, not ${want}`);
      }
      assert(audio.underruns === 0, `${audio.underruns} of ${audio.changes} changes came late`);
      // The prompt each note key brings back is drawn once the note's 110 ms
      // have been rendered, not as the program reaches it.
      const shown = (await page.eval('tonarello.shownFrames')).slice(-notes.length);
      const after = shown.map((f, k) => ((f.audioFrame - placed[2 * k + 1][0]) * 1000) / audio.sampleRate - 110);
      console.log(`     ${audio.changes} changes, the closest ${audio.leastMarginMs.toFixed(1)} ms ahead of the rendering ` +
        `(the speaker began ${((audio.originFrame * 1000) / audio.sampleRate).toFixed(1)} ms into the context); ` +
        `each prompt drawn ${Math.min(...after).toFixed(1)} to ${Math.max(...after).toFixed(1)} ms after its note was rendered`);
      after.forEach((ms, k) => assert(ms > -6 && ms < 150, `the prompt after note ${k + 1} was drawn ${ms.toFixed(1)} ms after its note`));
    } finally {
      await closePage(page);
    }
  });

  // A MIDI keyboard plays as the note keys do: each note-on is the key
  // whose pitch is nearest the note's (C1 folded up to C3), its note-off,
  // a note-on of velocity 0 and the clock between them nothing; access is
  // asked for only when the MIDI control is pressed.
  await check('midi: after the MIDI control is pressed, C4 E4 G4 C5 300 ms apart and C1 play the nearest note keys; note-offs nothing', async () => {
    const page = await openMidiPage('trace=1', ['usb']);
    try {
      await page.waitFor('tonarello.state === "start"');
      assert((await midiControl(page)) === 'MIDI|false', `before its press the control says [${await midiControl(page)}]`);
      assert((await page.eval('midiTest.asked')) === 0, 'MIDI access asked for before the control was pressed');
      // The press answers the start line as any click does.
      await pressMidi(page);
      const seen = await midiControl(page, 'MIDI|false');
      assert(seen === 'MIDI|true', `with a keyboard plugged in the control says [${seen}]`);
      assert((await page.eval('midiTest.asked')) === 1, 'MIDI access not asked for once');
      await page.waitFor('tonarello.idle', 5000);
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      const from = (await page.eval('tonarello.trace')).length;
      // [note, the note-on's status, how it is let go], 300 ms apart.
      const notes = [[60, 0x90, [0x80, 60, 64]], [64, 0x91, [0x91, 64, 0]], [67, 0x90, [0xf8]],
        [72, 0x9f, [0x9f, 72, 0]], [24, 0x90, [0x80, 24, 0]]];
      for (const [note, status, off] of notes) {
        await page.eval(`midiTest.play('usb', [${status}, ${note}, 100])`);
        await new Promise((r) => setTimeout(r, 150));
        await page.eval(`midiTest.play('usb', [${off}])`);
        if (off[0] === 0xf8) await page.eval(`midiTest.play('usb', [0x80, ${note}, 64])`);
        await new Promise((r) => setTimeout(r, 150));
      }
      await page.waitFor('tonarello.idle', 5000);
      const calls = await tracedCalls(page, from);
      const freqs = [261, 329, 392, 523, 130];
      const want = freqs.flatMap((f) => ['tonarela nosound', 'tonarela delay 30', `tonarela sound ${f}`, 'tonarela delay 110']);
      assert(calls.join('|') === want.join('|'), `the trace after the notes: ${calls.join(', ')}`);
      // Each at the chart's pitch of its note, folded into the chart.
      [60, 64, 67, 72, 48].forEach((n, k) => {
        const cents = 1200 * Math.log2(freqs[k] / (440 * 2 ** ((n - 69) / 12)));
        assert(Math.abs(cents) <= 50, `note ${n}: ${freqs[k]} Hz is ${cents.toFixed(1)} cents off`);
      });
      assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
    } finally {
      await closePage(page);
    }
  });

  await check('midi: a refused access and no keyboard say so; a keyboard plugged in after the press is read; no control without Web MIDI', async () => {
    let page = await openMidiPage('clock=virtual&start=1&trace=1', ['usb'], true);
    try {
      await page.waitFor('tonarello.idle');
      await pressMidi(page);
      const refused = await midiControl(page, 'MIDI|false');
      assert(refused === 'MIDI: not allowed|false', `refused, the control says [${refused}]`);
    } finally {
      await closePage(page);
    }
    page = await openMidiPage('clock=virtual&start=1&trace=1', []);
    try {
      await page.waitFor('tonarello.idle');
      await pressMidi(page);
      const none = await midiControl(page, 'MIDI|false');
      assert(none === 'MIDI: no device plugged in|true', `without a keyboard the control says [${none}]`);
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      await page.eval('midiTest.plug("late")');
      const plugged = await midiControl(page, none);
      assert(plugged === 'MIDI|true', `with a keyboard plugged in later the control says [${plugged}]`);
      const from = (await page.eval('tonarello.trace')).length;
      await page.eval('midiTest.play("late", [0x90, 69, 100])');
      await page.waitFor('tonarello.idle');
      const calls = await tracedCalls(page, from);
      assert(calls.includes('tonarela sound 440'), `the keyboard plugged in later played: ${calls.join(', ')}`);
      assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
    } finally {
      await closePage(page);
    }
    // A browser without Web MIDI shows no control for it.
    page = await browser.newPage();
    try {
      await page.send('Page.addScriptToEvaluateOnNewDocument', { source: 'delete Navigator.prototype.requestMIDIAccess' });
      await page.goto(`${server.url}alone/?clock=virtual&start=1`);
      await page.waitFor('window.tonarello && tonarello.idle');
      assert(await page.eval(`document.getElementById('midi').hidden`), 'the MIDI control is shown without Web MIDI');
    } finally {
      await closePage(page);
    }
  });

  await check('start line: served without https elsewhere than localhost, it says the run will be silent', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(server.url.replace('localhost', 'tonarello.test'));
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const line = (await page.eval('tonarello.text()')).split('\n')[12].trim();
      assert(/no sound/.test(line) && /https/.test(line), `start line [${line}]`);
      await page.click(20, 20);
      await page.waitFor('tonarello.welcomeMs !== null', 5000);
      const audio = await page.eval('tonarello.audio()');
      assert(!audio.running, 'audio runs on an insecure page');
    } finally {
      await closePage(page);
    }
  });

  // How soon the welcome panel follows the answer to the start line, over
  // fresh loads (a figure, not a verdict: the goal is 300 ms).
  await check('start line: time to the welcome panel', async () => {
    const drawn = [];
    const painted = [];
    for (let run = 0; run < 5; ++run) {
      const page = await browser.newPage();
      try {
        await page.goto(server.url);
        await page.waitFor('window.tonarello && tonarello.state === "start"');
        await page.key(K.enter.event);
        await page.waitFor('tonarello.welcomePaintedMs !== null', 5000);
        drawn.push(await page.eval('tonarello.welcomeMs'));
        painted.push(await page.eval('tonarello.welcomePaintedMs'));
        const row5 = (await page.eval('tonarello.text()')).split('\n')[4];
        assert(row5.includes('THANK YOU'), `row 5 is [${row5}]`);
      } finally {
        await closePage(page);
      }
    }
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    console.log(`     welcome panel drawn ${median(drawn).toFixed(1)} ms after the key (median of 5, max ${Math.max(...drawn).toFixed(1)}), painted ${median(painted).toFixed(1)} ms (max ${Math.max(...painted).toFixed(1)})`);
  });

  // Where a listener hears it: the browser playing into a sound server that
  // consumes audio in real time, the page kept busy, recorded and held to the
  // score's times and pitches, beside a plain client playing the recorder's
  // WAV into the same sink.
  await check('audio in the field: the opening tune through a sound server, every tone on time on a busy page', async () => {
    const tune = nativeOpening();
    const want = scoreTones(tune.trace);
    const pulse = await SoundServer.start();
    let fieldBrowser = null;
    try {
      fieldBrowser = await Browser.launch(pulse.clientEnv());
      const page = await fieldBrowser.newPage();
      await page.goto(server.url);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const recording = pulse.record();
      await new Promise((r) => setTimeout(r, 300));
      await page.key(K.enter.event);
      await page.eval(`window.busy = setInterval(() => {
        const t = performance.now(); while (performance.now() - t < 50) {} }, 200); 1`);
      await new Promise((r) => setTimeout(r, 7000));
      const web = tonesOf(await recording.stop());
      const audio = await page.eval('tonarello.audio()');
      await fieldBrowser.close();
      fieldBrowser = null;
      // The reference: the same seconds of the recorder's WAV through pacat,
      // after some silence, as the page's stream runs before its tune.
      const reference = pulse.record();
      const played = new Int16Array(6.3 * RATE_HZ);
      played.set(tune.samples.subarray(0, 6 * RATE_HZ), 0.3 * RATE_HZ);
      await pulse.play(played);
      await new Promise((r) => setTimeout(r, 300));
      const ref = tonesOf(await reference.stop());
      const refProblems = pitchProblems(ref, want);
      assert(refProblems.length === 0, `the reference itself: ${refProblems.slice(0, 5).join('; ')}`);
      const webProblems = pitchProblems(web, want);
      assert(webProblems.length === 0, webProblems.slice(0, 8).join('\n  '));
      // Both are the same wave: each tone must begin where the reference has
      // it, the two recordings lined up by their median difference. Where a
      // pitch changes, the half-period that holds the change belongs to
      // neither tone, and either recording may give it to the other side:
      // one half-period, plus a millisecond, is as close as a crossing can
      // tell.
      const n = Math.min(web.length, ref.length) - 1;
      assert(n >= 12, `only ${n} tones recorded in both`);
      const diffs = web.slice(0, n).map((w, k) => w.ms - ref[k].ms).sort((a, b) => a - b);
      const lineUp = diffs[Math.floor(n / 2)];
      let worst = 0;
      let beyond = 0;
      const late = [];
      for (let k = 0; k < n; ++k) {
        const off = Math.abs(web[k].ms - ref[k].ms - lineUp);
        const allowed = 1000 / (2 * want[k].freqHz) + 1;
        worst = Math.max(worst, off);
        beyond = Math.max(beyond, off - allowed);
        if (off > allowed) late.push(`tone ${k + 1} (${want[k].freqHz.toFixed(1)} Hz, due at ${want[k].ms} ms) ${off.toFixed(2)} ms off`);
      }
      console.log(`     ${n} tones, each where the reference has it within ${worst.toFixed(2)} ms ` +
        `(${beyond <= 0 ? 'all within a half-period and 1 ms' : `${beyond.toFixed(2)} ms beyond`}); ` +
        `${audio.underruns} of ${audio.changes} changes late at the worklet, ` +
        `the closest ${audio.leastMarginMs.toFixed(1)} ms ahead of the rendering at ${audio.sampleRate} Hz`);
      assert(late.length === 0, late.slice(0, 8).join('\n  '));
    } finally {
      if (fieldBrowser) await fieldBrowser.close();
      await pulse.stop();
    }
  });

  // The whole road by touch on a phone, upright and on its side: a tap
  // answers the start line, a tap on the screen is any key, the on-screen
  // keys give what the keyboard's give (several fingers at once each a key,
  // in order), the trace is the terminal edition's for the same keys, and
  // Play again starts the menu program anew.
  const touchNotes = 'asdfjkl;qweruiopzxcm,.1257[8';
  const touchRoad = [[' '], ['\r'], [...Array(70)].map((_, i) => touchNotes[(i * 5) % 28]), ['\x1b'], ['5'],
    [...'qwe'], ['\x1b'], ['\x1b']];
  for (const [orientation, width, height] of [['portrait', 375, 667], ['landscape', 667, 375]]) {
    await check(`touch: the whole road on a ${width}x${height} phone (${orientation}) by taps alone`, async () => {
      const native = JSON.parse(execFileSync(reference,
        ['road', ...touchRoad.map((step) => hex(step.join('')))], { encoding: 'utf8' }));
      assert(native.settled && native.exited, 'the terminal edition did not go the whole road');
      const page = await browser.newPage();
      try {
        await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 3, mobile: true,
          screenOrientation: { type: orientation === 'portrait' ? 'portraitPrimary' : 'landscapePrimary', angle: orientation === 'portrait' ? 0 : 90 } });
        await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
        await page.goto(`${server.url}?clock=virtual&trace=1`);
        await page.waitFor('window.tonarello && tonarello.state === "start" && tonarello.presented');
        const layout = await page.eval(`(() => {
          const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, l: r.left, t: r.top, r: r.right, b: r.bottom }; };
          const keys = {};
          for (const b of document.querySelectorAll('#pad button')) keys[b.dataset.codes] = box(b);
          return { keys, screen: box(document.getElementById('canvas')), again: document.getElementById('again'),
            padShown: !document.getElementById('pad').hidden, w: innerWidth, h: innerHeight };
        })()`);
        assert(layout.padShown, 'no on-screen keys on a touch device');
        // Upright, 80 columns are too narrow to read well: the page asks for
        // the phone to be turned; sideways it does not.
        const turn = await page.eval(`(() => { const t = document.getElementById('turn'); return t.hidden ? null : t.textContent; })()`);
        const wantTurn = orientation === 'portrait' ? 'Turn the phone sideways for a larger screen.' : null;
        assert(turn === wantTurn, `the page says [${turn}] on the ${orientation} phone`);
        const codesOf = (ch) => String(ch.charCodeAt(0));
        const all = [...Object.values(layout.keys), layout.screen];
        for (const k of all) assert(k.l >= 0 && k.t >= 0 && k.r <= layout.w + 0.5 && k.b <= layout.h + 0.5, `a key or the screen lies outside the ${layout.w}x${layout.h} window`);
        // The screen and the keys beside or below it take the window's whole
        // width.
        assert(Math.min(...all.map((k) => k.l)) <= 4 && Math.max(...all.map((k) => k.r)) >= layout.w - 4,
          `the screen and the keys leave the window's sides empty`);
        const boxes = Object.values(layout.keys);
        for (const k of boxes) {
          const overScreen = k.x > layout.screen.l && k.x < layout.screen.r && k.y > layout.screen.t && k.y < layout.screen.b;
          assert(!overScreen, 'an on-screen key lies over the screen');
        }
        let id = 1;
        const tap = async (points) => {
          await page.send('Input.dispatchTouchEvent', { type: 'touchStart',
            touchPoints: points.map((p) => ({ x: p.x, y: p.y, id: id++ })) });
          await page.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
        };
        const keyAt = (ch) => {
          const k = ch === ' ' ? layout.screen : layout.keys[codesOf(ch)];
          assert(k, `no on-screen key for ${JSON.stringify(ch)}`);
          return k;
        };
        await tap([{ x: 20, y: 20 }]);
        await page.waitFor('tonarello.state === "running" && tonarello.idle');
        for (const step of touchRoad) {
          // Two fingers at a time where a step has more than one key, and no
          // wait between the taps.
          for (let i = 0; i < step.length; i += 2) await tap(step.slice(i, i + 2).map(keyAt));
          await page.waitFor('tonarello.idle');
        }
        assert((await page.eval('tonarello.state')) === 'ended', 'tonarela did not end');
        const trace = page.console.filter((m) => m.type === 'log').map((m) => m.text);
        assert(trace.length === native.trace.length, `${trace.length} trace lines, the terminal edition ${native.trace.length}`);
        trace.forEach((line, i) => assert(line === native.trace[i], `trace line ${i + 1}: [${line}], the terminal edition [${native.trace[i]}]`));
        // Play again, by touch: the welcome panel, then the menu.
        const again = await page.eval(`(() => { const b = document.getElementById('again');
          const r = b.getBoundingClientRect(); return { shown: !b.hidden, x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
        assert(again.shown, 'no Play again after the closing credit line');
        await page.waitFor('tonarello.presented');
        await assertInWindow(page, 'with Play again shown');
        if (shots) {
          const shot = await page.send('Page.captureScreenshot', { format: 'png' });
          fs.mkdirSync(shots, { recursive: true });
          fs.writeFileSync(path.join(shots, `phone-${orientation === 'portrait' ? 'upright' : 'sideways'}.png`), Buffer.from(shot.data, 'base64'));
        }
        await tap([again]);
        await page.waitFor('tonarello.runs === 2 && tonarello.idle');
        const row5 = (await page.eval('tonarello.text()')).split('\n')[4];
        assert(row5.includes('THANK YOU'), `after Play again row 5 is [${row5}]`);
        await tap([layout.screen]);
        await page.waitFor('tonarello.idle');
        const row17 = (await page.eval('tonarello.text()')).split('\n').slice(16).join('\n');
        assert(/1/.test(row17) && (await page.eval('tonarello.state')) === 'running', 'no menu after Play again');
        assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
        console.log(`     screen ${(layout.screen.r - layout.screen.l).toFixed(0)}x${(layout.screen.b - layout.screen.t).toFixed(0)} CSS px, ${Object.keys(layout.keys).length} on-screen keys`);
      } finally {
        await closePage(page);
      }
    });
  }

  // The browser's keys reach the browser, the programs' keys do not, at the
  // start line and while a program runs: a listener added after the page's
  // sees whether the page kept the browser from acting on each.
  await check('keys: the browser keeps its own keys, the programs take theirs', async () => {
    const ev = (key, code, mods = {}) => ({ key, code, keyCode: 0, ...mods,
      text: key.length === 1 && !mods.ctrl && !mods.alt ? key : undefined });
    const browserKeys = [
      ['Tab', ev('Tab', 'Tab', { keyCode: 9 })], ['Shift+Tab', ev('Tab', 'Tab', { keyCode: 9, shift: true })],
      ...['r', 'f', 'p', 's', 'd'].map((c) => [`Ctrl+${c.toUpperCase()}`, ev(c, `Key${c.toUpperCase()}`, { ctrl: true })]),
      ['Ctrl+plus', ev('+', 'Equal', { ctrl: true, shift: true })], ['Ctrl+=', ev('=', 'Equal', { ctrl: true })],
      ['Ctrl+minus', ev('-', 'Minus', { ctrl: true })], ['Ctrl+0', ev('0', 'Digit0', { ctrl: true })],
      ['Command+R', ev('r', 'KeyR', { meta: true })],
      ['Alt+D', ev('d', 'KeyD', { alt: true })], ['Alt+F', ev('f', 'KeyF', { alt: true })],
      ['Alt+Left', ev('ArrowLeft', 'ArrowLeft', { alt: true, keyCode: 37 })],
      ['Alt+Right', ev('ArrowRight', 'ArrowRight', { alt: true, keyCode: 39 })],
      ['Alt+Home', ev('Home', 'Home', { alt: true, keyCode: 36 })],
      ['F11', ev('F11', 'F11', { keyCode: 122 })], ['F12', ev('F12', 'F12', { keyCode: 123 })],
    ];
    const programKeys = [['a', keyOf('a').event], ['Shift+Q', keyOf('Q').event], [';', keyOf(';').event],
      ['space', keyOf(' ').event], ['5', keyOf('5').event], ['Enter', K.enter.event], ['Ctrl+C', K.ctrlC.event],
      ['Alt+N', K.altN.event], ['Left', K.left.event], ['Home', K.home.event], ['F1', K.f1.event],
      ['F10', K.f10.event], ['Backspace', ev('Backspace', 'Backspace', { keyCode: 8 })], ['Esc', K.esc.event]];
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}alone/?clock=virtual`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      await page.eval(`window.seen = []; window.addEventListener('keydown', (e) => seen.push(e.defaultPrevented)); 1`);
      const prevented = async (k) => {
        const before = await page.eval('seen.length');
        await page.key(k);
        await page.waitFor(`seen.length > ${before}`);
        return page.eval('seen[seen.length - 1]');
      };
      const wrong = [];
      for (const [name, k] of browserKeys) if (await prevented(k)) wrong.push(`${name} at the start line`);
      assert((await page.eval('tonarello.state')) === 'start', 'a browser key answered the start line');
      assert(await prevented(keyOf('x').event), 'the key that answers the start line went on to the browser');
      await page.waitFor('tonarello.idle');
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      for (const [name, k] of browserKeys) if (await prevented(k)) wrong.push(`${name} in play mode`);
      for (const [name, k] of programKeys) if (!(await prevented(k))) wrong.push(`${name} reached the browser in play mode`);
      assert(wrong.length === 0, `taken from the browser, or not: ${wrong.join(', ')}`);
      assert((await page.eval('tonarello.state')) === 'running', 'the run did not go on');
    } finally {
      await closePage(page);
    }
  });

  // After one visit the site starts with no network: the server gone and
  // the network emulated offline, a reload plays the whole road.
  await check('offline: after one visit, a reload with no network plays the road', async () => {
    const native = JSON.parse(execFileSync(reference,
      ['road', ...road.map((step) => hex(step.map((k) => k.bytes).join('')))], { encoding: 'utf8' }));
    const own = await serve(path.resolve(siteDir));
    let ownOpen = true;
    const page = await browser.newPage();
    try {
      await page.goto(`${own.url}?clock=virtual&start=1`);
      await page.waitFor('navigator.serviceWorker.controller !== null', 10000);
      const caches = await page.eval('caches.keys()');
      const version = fs.readFileSync(path.join(siteDir, 'sw.js'), 'utf8').match(/const VERSION = '([0-9a-f]+)'/)[1];
      assert(caches.length === 1 && caches[0] === `tonarello-${version}`, `caches ${JSON.stringify(caches)}, the worker's version ${version}`);
      await own.close();
      ownOpen = false;
      await page.send('Network.enable');
      await page.send('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      page.console.length = 0;
      await page.goto(`${own.url}?clock=virtual&start=1&trace=1`);
      await page.waitFor('window.tonarello && tonarello.idle');
      for (const step of road) await press(page, step);
      assert((await page.eval('tonarello.state')) === 'ended', 'tonarela did not end offline');
      const trace = page.console.filter((m) => m.type === 'log').map((m) => m.text);
      assert(trace.length === native.trace.length && trace.every((l, i) => l === native.trace[i]),
        `offline, ${trace.length} trace lines unlike the terminal edition's ${native.trace.length}`);
    } finally {
      await closePage(page);
      if (ownOpen) await own.close();
    }
  });

  // A new build is a new offline copy: a site changed and stamped again, as
  // the build stamps it, replaces the cached files and the old cache.
  await check('offline: a new build replaces the old copy and its cache', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-site-'));
    const stamp = () => execFileSync('python3', [path.join(__dirname, '../../web/tools/site_files.py'), 'worker',
      path.join(__dirname, '../../web/sw.js'), dir]);
    const versionOf = () => fs.readFileSync(path.join(dir, 'sw.js'), 'utf8').match(/const VERSION = '([0-9a-f]+)'/)[1];
    for (const f of fs.readdirSync(siteDir)) fs.copyFileSync(path.join(siteDir, f), path.join(dir, f));
    stamp();
    const own = await serve(dir);
    const page = await browser.newPage();
    try {
      const first = versionOf();
      await page.goto(`${own.url}?clock=virtual&start=1`);
      await page.waitFor('navigator.serviceWorker.controller !== null', 10000);
      fs.appendFileSync(path.join(dir, 'road.js'), '\nwindow.tonarelloBuild = 2;\n');
      stamp();
      const second = versionOf();
      assert(second !== first, 'the version did not change with the files');
      // The browser looks for a new worker now and then (at navigations, at
      // most once a day otherwise); asked at once here.
      await page.eval(`navigator.serviceWorker.getRegistration().then((r) => r.update()).then(() => 1)`);
      // The new worker in charge, its cache the only one.
      const settled = `Promise.all([caches.keys(), navigator.serviceWorker.getRegistration()]).then(([k, r]) =>
        k.length === 1 && k[0] === 'tonarello-${second}' && r.active && r.active.state === 'activated' && !r.installing && !r.waiting)`;
      for (const end = Date.now() + 10000; !(await page.eval(settled));) {
        assert(Date.now() < end, `the new worker did not take over: caches ${JSON.stringify(await page.eval('caches.keys()'))}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      await page.goto(`${own.url}?clock=virtual&start=1`);
      await page.waitFor('window.tonarello && tonarello.idle');
      assert((await page.eval('window.tonarelloBuild')) === 2, 'the page still runs the old build');
    } finally {
      await closePage(page);
      await own.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  // What the page says when it cannot run, or its sound stops.
  await check('errors: opened from a file, the page says how to serve it', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`file://${path.resolve(siteDir)}/index.html`);
      await page.waitFor('window.tonarello && tonarello.state === "failed"');
      const said = await page.eval(`(() => { const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent; })()`);
      assert(/from a file/.test(said) && /http\.server/.test(said) && /http:\/\/localhost/.test(said), `the page says [${said}]`);
    } finally {
      await closePage(page);
    }
  });

  await check('errors: without font.js the page says what is missing', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}nofont/`);
      await page.waitFor('window.tonarello && tonarello.state === "failed"');
      const said = await page.eval(`(() => { const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent; })()`);
      assert(/font\.js/.test(said), `the page says [${said}]`);
      assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
    } finally {
      await closePage(page);
    }
  });

  await check('errors: a suspended audio context is told at once, the programs\' time stands with it, and it runs again at the next key, which is nobody\'s; a closed one is told on the page', async () => {
    const page = await browser.newPage();
    try {
      // On an upright phone, where the word about the sound has least room.
      await page.send('Emulation.setDeviceMetricsOverride', { width: 375, height: 667, deviceScaleFactor: 3, mobile: true });
      await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
      await page.goto(`${server.url}?trace=1`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      await page.key(K.enter.event);
      await page.waitFor('tonarello.audioContext && tonarello.audioContext.state === "running"', 5000);
      // Into the opening tune, which reads no key.
      await page.waitFor('tonarello.speakerChanges.length >= 3', 5000);
      await page.eval('tonarello.audioContext.suspend()');
      await page.waitFor(`!document.getElementById('sound').hidden`, 500);
      const told = await page.eval(`document.getElementById('sound').textContent`);
      assert(/sound/i.test(told) && /key/.test(told), `the page says [${told}]`);
      // The tune stands while its sound does: no change made, no screen shown.
      const stood = `({ made: tonarello.speakerChanges.length, shown: tonarello.shownFrames.length })`;
      const before = await page.eval(stood);
      await new Promise((r) => setTimeout(r, 1500));
      const after = await page.eval(stood);
      assert(after.made === before.made && after.shown === before.shown,
        `while the sound stood ${after.made - before.made} changes made, ${after.shown - before.shown} screens shown`);
      await page.key(keyOf('x').event);
      await page.waitFor('tonarello.audioContext.state === "running"', 3000);
      await page.waitFor(`document.getElementById('sound').hidden`, 1000);
      assert((await page.eval('tonarello.keysQueued')) === 0, 'the key that brought the sound back was queued for the program');
      // The tune goes on from where it stood, on time.
      await page.waitFor(`tonarello.speakerChanges.length >= ${before.made + 3}`, 3000);
      const audio = await page.eval('tonarello.audio()');
      assert(audio.underruns === 0, `${audio.underruns} of ${audio.changes} changes late after the sound came back`);
      await page.eval('tonarello.audioContext.close()');
      await page.key(keyOf('x').event);
      await page.waitFor(`!document.getElementById('sound').hidden`, 3000);
      const said = await page.eval(`document.getElementById('sound').textContent`);
      assert(/sound/i.test(said) && /[Rr]eload/.test(said), `the page says [${said}]`);
      await page.waitFor('tonarello.presented');
      await assertInWindow(page, 'with the word about the sound');
      await page.send('Emulation.setDeviceMetricsOverride', { width: 667, height: 375, deviceScaleFactor: 3, mobile: true });
      await page.waitFor(`document.getElementById('canvas').dataset.fittedTo === '667x375@3' && tonarello.presented`);
      await assertInWindow(page, 'with the word about the sound, sideways');
    } finally {
      await closePage(page);
    }
  });

  await check('errors: a context the browser closes while its sound stands is told at once, and the programs go on', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}?trace=1`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      await page.key(K.enter.event);
      await page.waitFor('tonarello.speakerChanges.length >= 3', 5000);
      await page.eval('tonarello.audioContext.suspend()');
      await page.waitFor(`!document.getElementById('sound').hidden`, 500);
      const made = await page.eval('tonarello.speakerChanges.length');
      await page.eval('tonarello.audioContext.close()');
      await page.waitFor(`/[Rr]eload/.test(document.getElementById('sound').textContent)`, 500);
      await page.waitFor(`tonarello.speakerChanges.length >= ${made + 3}`, 3000);
    } finally {
      await closePage(page);
    }
  });

  // The page around the screen: focus lost to another tab and found again,
  // Full screen and back.
  await check('page: a lost focus is shown until the page has it again; Full screen and back', async () => {
    const page = await openPage('clock=virtual&start=1', true);
    let other = null;
    try {
      const paused = () => page.eval(`!document.getElementById('paused').hidden`);
      assert(!(await paused()), 'focus lost shown while the page has it');
      other = await browser.newPage();
      await other.send('Page.bringToFront');
      await page.waitFor(`!document.getElementById('paused').hidden`, 3000);
      const said = await page.eval(`document.getElementById('paused').textContent`);
      assert(said === 'Keys go elsewhere: click to bring them back', `the page says [${said}]`);
      await page.send('Page.bringToFront');
      await page.waitFor(`document.getElementById('paused').hidden`, 3000);
      // Full screen and back, the screen refitted to each.
      // The button is pressed where it stands: full screen is another size,
      // whose help line may lie otherwise.
      const full = () => page.eval(`(() => { const r = document.getElementById('full').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
      const enter = await full();
      await page.click(enter.x, enter.y);
      await page.waitFor('document.fullscreenElement === document.documentElement', 3000);
      await nextFrame(page);
      const leave = await full();
      await page.click(leave.x, leave.y);
      await page.waitFor('document.fullscreenElement === null', 3000);
    } finally {
      if (other) await closePage(other);
      await closePage(page);
    }
  });

  // What a screen reader hears: every text added to a live region (one
  // spoken, that is, not aria-live="off"), gathered as the page adds it.
  // The screen's whole text stays in the page, in no live region; a new
  // screen says its title, a note key the prompt it writes, never more than
  // a prompt's worth, however long the prompts' rows have scrolled.
  await check('page: a listener hears a new screen\'s title and the prompt a note key writes, at most 200 characters a key; the screen text is silent', async () => {
    const page = await openPage('clock=virtual&start=1', true);
    try {
      await page.eval(`window.heard = [];
        const liveOf = (n) => { const e = n.nodeType === 1 ? n : n.parentElement;
          const r = e && e.closest('[aria-live], [role=status], [role=alert], [role=log]');
          return r && r.getAttribute('aria-live') !== 'off' ? r : null; };
        new MutationObserver((list) => { for (const m of list) {
          if (m.type === 'characterData' && liveOf(m.target)) heard.push(m.target.data);
          for (const n of m.addedNodes) if (liveOf(n) || (n.nodeType === 1 && n.querySelector('[aria-live]'))) heard.push(n.textContent);
        } }).observe(document.body, { subtree: true, childList: true, characterData: true }); 1`);
      const heard = async (step) => {
        await page.eval('heard.length = 0');
        await press(page, step);
        await nextFrame(page);
        return page.eval('heard.join(" | ")');
      };
      const silent = await page.eval(`(() => { const s = document.getElementById('screen');
        return !s.closest('[aria-live]:not([aria-live=off]), [role=status], [role=alert], [role=log]') && s.textContent.length; })()`);
      assert(silent === 25 * 81 - 1, `the screen text is in a live region, or not whole (${silent})`);
      const menu = await heard([keyOf('x')]);
      assert(/^ON-SCREEN SHEET MUSIC\.Enter the number of your selection\. ENTER\) PLAY A SONG/.test(menu), `the menu says [${menu}]`);
      const chart = await heard([K.enter]);
      assert(chart === 'Play Me A Song !!! KEYBOARD SCALE - KEYS AND NOTES', `the chart says [${chart}]`);
      // Enough notes to fill the prompts' rows and scroll them.
      let most = 0;
      for (let k = 0; k < 70; ++k) {
        const said = await heard([keyOf('asdfqwer'[k % 8])]);
        most = Math.max(most, said.length);
        assert(said.length <= 200, `note ${k + 1} says ${said.length} characters: [${said}]`);
        assert(said === 'Play Me A Song !!!', `note ${k + 1} says [${said}]`);
      }
      console.log(`     the menu says ${menu.length} characters, the chart ${chart.length}, a note key at most ${most}`);
      const sheet = await heard([K.esc, keyOf('5')]);
      assert(/O LITTLE TOWN OF BETHLEHEM$/.test(sheet), `the sheet says [${sheet}]`);
    } finally {
      await closePage(page);
    }
  });

  // What the page's lines and controls say, in each state: the start line
  // and the word for a lost focus as the device is answered (a tap on a
  // touch device), Mute one label and pressed or not, Full screen what a
  // press would do.
  const devices = [
    { device: 'a laptop', touch: false, start: 'Press a key or click to start TONARELLO', lost: 'Keys go elsewhere: click to bring them back', turn: null },
    { device: 'a phone', touch: true, start: 'Press a key or tap to start TONARELLO', lost: 'Keys go elsewhere: tap to bring them back',
      turn: 'Turn the phone sideways for a larger screen.' },
  ];
  for (const d of devices) {
    await check(`page: the words on ${d.device}: the start line, a lost focus, Mute and Full screen in each state`, async () => {
      const page = await browser.newPage();
      let other = null;
      try {
        if (d.touch) {
          await page.send('Emulation.setDeviceMetricsOverride', { width: 375, height: 667, deviceScaleFactor: 3, mobile: true });
          await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
        }
        await page.goto(`${server.url}alone/?clock=virtual`);
        await page.waitFor('window.tonarello && tonarello.state === "start"');
        const line = (await page.eval('tonarello.text()')).split('\n')[12].trim();
        assert(line === d.start, `the start line says [${line}]`);
        const turn = await page.eval(`(() => { const t = document.getElementById('turn'); return t.hidden ? null : t.textContent; })()`);
        assert(turn === d.turn, `the page says [${turn}] on ${d.device}`);
        other = await browser.newPage();
        await other.send('Page.bringToFront');
        await page.waitFor(`!document.getElementById('paused').hidden`, 3000);
        const lost = await page.eval(`document.getElementById('paused').textContent`);
        assert(lost === d.lost, `with the focus lost the page says [${lost}]`);
        await page.send('Page.bringToFront');
        await page.waitFor(`document.getElementById('paused').hidden`, 3000);
        await page.key(K.enter.event);
        await page.waitFor('tonarello.state === "running" && tonarello.idle');
        // [what is pressed, Mute's label and aria-pressed, Full screen's label].
        const states = [
          [null, 'Mute', 'false', 'Full screen'],
          ['mute', 'Mute', 'true', 'Full screen'],
          ['full', 'Mute', 'true', 'Exit full screen'],
          ['mute', 'Mute', 'false', 'Exit full screen'],
          ['full', 'Mute', 'false', 'Full screen'],
        ];
        for (const [press, mute, pressed, full] of states) {
          if (press) {
            const wasFull = await page.eval('document.fullscreenElement !== null');
            const b = await page.eval(`(() => { const r = document.getElementById('${press}').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
            await page.click(b.x, b.y);
            if (press === 'full') await page.waitFor(`(document.fullscreenElement !== null) === ${!wasFull}`, 3000);
            await nextFrame(page);
          }
          const seen = await page.eval(`(() => { const m = document.getElementById('mute');
            return [m.textContent, m.getAttribute('aria-pressed'), document.getElementById('full').textContent]; })()`);
          assert(seen.join('|') === [mute, pressed, full].join('|'),
            `after ${press || 'nothing'}: Mute [${seen[0]}] pressed ${seen[1]}, Full screen [${seen[2]}]; want [${mute}] ${pressed} [${full}]`);
        }
        assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
      } finally {
        if (other) await closePage(other);
        await closePage(page);
      }
    });
  }

  // Mute, Volume and Cone speaker are remembered: set on one visit, a reload
  // shows them so and the speaker's output is at that volume, muted, through
  // the cone; the volume slider
  // lies beside Mute, labelled Volume.
  await check('page: Mute, Volume and Cone speaker survive a reload', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(`${server.url}alone/`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const seen = () => page.eval(`(() => { const v = document.getElementById('volume');
        return { pressed: document.getElementById('mute').getAttribute('aria-pressed'), volume: v.value, type: v.type,
          cone: document.getElementById('cone').getAttribute('aria-pressed'),
          label: v.labels.length === 1 ? v.labels[0].textContent.trim() : null,
          besideMute: v.labels[0].previousElementSibling === document.getElementById('mute') }; })()`);
      const first = await seen();
      assert(first.pressed === 'false' && first.volume === '100' && first.cone === 'false', `on a first visit: ${JSON.stringify(first)}`);
      assert(first.type === 'range' && first.label === 'Volume' && first.besideMute, `the volume control: ${JSON.stringify(first)}`);
      const box = (id) => page.eval(`(() => { const r = document.getElementById('${id}').getBoundingClientRect();
        return { x: r.left, y: r.top + r.height / 2, w: r.width }; })()`);
      const mute = await box('mute');
      await page.click(mute.x + mute.w / 2, mute.y);
      const cone = await box('cone');
      await page.click(cone.x + cone.w / 2, cone.y);
      // A drag on the slider, let go at 40 %.
      const v = await box('volume');
      await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: v.x + v.w - 2, y: v.y, button: 'left', clickCount: 1 });
      await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: v.x + v.w * 0.4, y: v.y, button: 'left' });
      await page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: v.x + v.w * 0.4, y: v.y, button: 'left', clickCount: 1 });
      const set = await seen();
      assert(set.pressed === 'true' && set.cone === 'true' && Math.abs(Number(set.volume) - 40) <= 10, `after the clicks: ${JSON.stringify(set)}`);
      assert((await page.eval('document.activeElement === document.body')), 'the slider kept the focus');
      await page.goto(`${server.url}alone/`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const again = await seen();
      assert(again.pressed === 'true' && again.cone === 'true' && again.volume === set.volume, `after a reload: ${JSON.stringify(again)}, before ${JSON.stringify(set)}`);
      await page.key(K.enter.event);
      await page.waitFor('tonarello.audioOutput !== null', 5000);
      const out = await page.eval('tonarello.audioOutput');
      const gain = (Number(set.volume) / 100) ** 2;
      assert(out.muted && out.speaker === 'cone' && Math.abs(out.gain - gain) < 1e-6, `the speaker's output after a reload: ${JSON.stringify(out)}, want muted at ${gain}, through the cone`);
    } finally {
      // The pages after this one start as a first visit does.
      await page.eval('localStorage.clear(), 1').catch(() => {});
      await closePage(page);
    }
  });

  // Mute and Volume where a listener hears them: a note held in play mode,
  // recorded at a sound server's sink, falls silent while Mute is pressed,
  // comes back after, and sounds at 0.36 of its level at 60 %; the button
  // leaves the focus to the page.
  await check('mute: a held note falls silent at the sound server and comes back, lower at a lower volume', async () => {
    const pulse = await SoundServer.start();
    let fieldBrowser = null;
    try {
      fieldBrowser = await Browser.launch(pulse.clientEnv());
      const page = await fieldBrowser.newPage();
      await page.goto(`${server.url}alone/`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      await page.key(K.enter.event);
      await page.waitFor('tonarello.idle', 5000);
      await press(page, [keyOf('x')]);
      await press(page, [K.enter]);
      const mute = await page.eval(`(() => { const r = document.getElementById('mute').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
      const recording = pulse.record();
      await new Promise((r) => setTimeout(r, 300));
      await press(page, [keyOf('q')]);
      await new Promise((r) => setTimeout(r, 1500));
      await page.click(mute.x, mute.y);
      assert((await page.eval(`document.getElementById('mute').getAttribute('aria-pressed')`)) === 'true', 'Mute not pressed');
      await new Promise((r) => setTimeout(r, 1200));
      await page.click(mute.x, mute.y);
      assert((await page.eval('document.activeElement === document.body')), 'the Mute button kept the focus');
      await new Promise((r) => setTimeout(r, 1000));
      // Then at 60 %: at 0.36 of the level.
      await page.eval(`(() => { const v = document.getElementById('volume'); v.value = '60';
        v.dispatchEvent(new Event('input')); return 1; })()`);
      await new Promise((r) => setTimeout(r, 1000));
      const samples = await recording.stop();
      // 50 ms blocks: loud (the square wave) or silent.
      const block = 2400;
      const loud = [];
      for (let i = 0; i + block <= samples.length; i += block) {
        let peak = 0;
        for (let j = i; j < i + block; ++j) peak = Math.max(peak, Math.abs(samples[j]));
        loud.push(peak > 2000 ? 1 : peak < 200 ? 0 : 0.5);
      }
      const pattern = loud.map((v) => (v === 1 ? '#' : v === 0 ? '.' : '-')).join('');
      // Sounding, then at least 0.8 s of silence, then sounding again (a
      // busy machine may start the recorder or the note late).
      assert(/#{4,}[.-]*\.{16,}[.-]*#{4,}/.test(pattern), `the sink heard ${pattern}`);
      // The loudest block of the first half second held, against that of the
      // last half second, at 60 %.
      const peakOf = (from, to) => {
        let peak = 0;
        for (let i = Math.max(0, from); i < to; ++i) peak = Math.max(peak, Math.abs(samples[i]));
        return peak;
      };
      const firstLoud = pattern.indexOf('#') * block;
      const full = peakOf(firstLoud, firstLoud + 10 * block);
      const lower = peakOf(samples.length - 10 * block, samples.length);
      console.log(`     50 ms blocks at the sink: ${pattern}; the peak ${full} at full volume, ${lower} at 60 % (${(lower / full).toFixed(3)})`);
      assert(Math.abs(lower / full - 0.36) < 0.04, `at 60 % the peak is ${lower}, at full volume ${full}`);
    } finally {
      if (fieldBrowser) await fieldBrowser.close();
      await pulse.stop();
    }
  });

  // The whole opening tune on a busier page: 100 ms of work every 200 ms,
  // more than the lead a change made at its wait's end is given. What is
  // heard is held to the recorder's WAV tone by tone, rests included; the
  // credit line is drawn once the tune's last change has been rendered.
  await check('busy page: 100 ms of page work every 200 ms, the whole opening tune through a sound server: no change late, every tone and rest heard, on time, the credit line after the tune', async () => {
    const tune = nativeOpening();
    const score = scoreTones(tune.trace);
    const ref = tonesOf(tune.samples);
    assert(ref.length === score.length, `the recorder's WAV has ${ref.length} tones, the score ${score.length}`);
    const rests = score.filter((t, k) => k > 0 && t.afterSilence).length;
    const pulse = await SoundServer.start();
    let fieldBrowser = null;
    try {
      fieldBrowser = await Browser.launch(pulse.clientEnv());
      const page = await fieldBrowser.newPage();
      await page.goto(`${server.url}?trace=1`);
      await page.waitFor('window.tonarello && tonarello.state === "start"');
      const recording = pulse.record();
      // The start line read for a while: the audio context, made with the
      // page, has long been ready (TONARELLO_START_AFTER_MS: answered sooner,
      // the output starts with the tune).
      await new Promise((r) => setTimeout(r, Number(process.env.TONARELLO_START_AFTER_MS || 2000)));
      await page.key(K.enter.event);
      await page.eval(`window.busy = setInterval(() => {
        const t = performance.now(); while (performance.now() - t < 100) {} }, 200); 1`);
      // Over when the menu program waits at its prompt after the tune.
      await page.waitFor('tonarello.idle', 90000);
      await new Promise((r) => setTimeout(r, 500));
      const web = tonesOf(await recording.stop());
      const audio = await page.eval('tonarello.audio()');
      const placed = await page.eval('tonarello.placedChanges');
      const shown = await page.eval('tonarello.shownFrames || null');
      await fieldBrowser.close();
      fieldBrowser = null;

      // Each recorded tone against the WAV's: the same pitch, every one
      // there (a rest lost joins two tones), beginning within a half-period
      // and 1 ms of where the tones around it put it (the median difference
      // of the 15 nearest). Lined up locally, a step in the output stream
      // (a block the busy machine's audio thread dropped, after the worklet)
      // moves a tone or two; a change late at the worklet moves its own tone
      // by most of a stall, and a stall every 200 ms moves dozens.
      const n = Math.min(web.length, ref.length);
      const problems = [];
      const offTime = [];
      let worst = 0;
      for (let k = 0; k < n; ++k) {
        if (Math.abs(web[k].freqHz - ref[k].freqHz) / ref[k].freqHz > 0.005) {
          problems.push(`tone ${k + 1}: ${web[k].freqHz.toFixed(2)} Hz, the WAV ${ref[k].freqHz.toFixed(2)} Hz`);
          break;
        }
        const near = [];
        for (let j = Math.max(0, k - 7); j < Math.min(n, k + 8); ++j) near.push(web[j].ms - ref[j].ms);
        near.sort((a, b) => a - b);
        const off = Math.abs(web[k].ms - ref[k].ms - near[Math.floor(near.length / 2)]);
        worst = Math.max(worst, off);
        if (off > ref[k].halfMs + 1) offTime.push(`tone ${k + 1} (${ref[k].freqHz.toFixed(1)} Hz, at ${score[k].ms} ms of the score) ${off.toFixed(2)} ms off`);
      }
      const onTime = n - offTime.length;
      if (offTime.length > 2) problems.push(...offTime);
      if (web.length !== ref.length) problems.unshift(`${web.length} tones heard, the WAV has ${ref.length}`);
      // The tune's last change, and the frame that first shows the credit
      // line, on the audio timeline.
      let credit = 'not traced';
      if (shown) {
        const end = placed[placed.length - 1];
        const frame = shown.find((f) => f.text.includes('Adaptation,Arrangement'));
        assert(end && end[1] === 0 && frame, 'no end of the tune or no credit line');
        const afterMs = ((frame.audioFrame - end[0]) * 1000) / audio.sampleRate;
        credit = `${afterMs.toFixed(1)} ms after the tune's end was rendered`;
        if (afterMs < -3) problems.push(`the credit line was drawn ${(-afterMs).toFixed(1)} ms before the tune's end was rendered`);
        if (afterMs > 250) problems.push(`the credit line was drawn ${afterMs.toFixed(1)} ms after the tune's end was rendered`);
      }
      console.log(`     ${audio.underruns} of ${audio.changes} changes late at the worklet, the closest ` +
        `${audio.leastMarginMs.toFixed(1)} ms ahead of the rendering; ${web.length} of ${ref.length} tones heard ` +
        `(${rests} after rests), ${onTime} on time, the worst ${worst.toFixed(2)} ms off; the credit line ${credit}`);
      assert(audio.running && audio.changes > 150, `${audio.changes} changes reached the worklet`);
      assert(audio.underruns === 0, `${audio.underruns} of ${audio.changes} changes came late`);
      assert(problems.length === 0, problems.slice(0, 8).join('\n  '));
    } finally {
      if (fieldBrowser) await fieldBrowser.close();
      await pulse.stop();
    }
  });

  // Installable: the manifest's icons are PNG files of the sizes it says,
  // and the favicon is an icon file holding a 32x32 image; the page links
  // all three, so the browser asks for nothing that is missing.
  await check('site: manifest, icons and favicon', async () => {
    const manifest = JSON.parse(fs.readFileSync(path.join(siteDir, 'manifest.webmanifest'), 'utf8'));
    assert(manifest.name === 'TONARELLO' && manifest.start_url && manifest.display, 'an incomplete manifest');
    const pngSize = (b) => {
      assert(b.toString('latin1', 1, 4) === 'PNG' && b.toString('latin1', 12, 16) === 'IHDR', 'not a PNG file');
      return `${b.readUInt32BE(16)}x${b.readUInt32BE(20)}`;
    };
    assert(manifest.icons.some((i) => i.sizes === '512x512') && manifest.icons.some((i) => i.sizes === '192x192'), 'no 192 and 512 icons');
    for (const icon of manifest.icons) {
      assert(pngSize(fs.readFileSync(path.join(siteDir, icon.src))) === icon.sizes, `${icon.src} is not ${icon.sizes}`);
    }
    const ico = fs.readFileSync(path.join(siteDir, 'favicon.ico'));
    assert(ico.readUInt16LE(2) === 1 && ico.readUInt16LE(4) === 1 && ico[6] === 32 && ico[7] === 32, 'favicon.ico is no 32x32 icon');
    assert(pngSize(ico.subarray(ico.readUInt32LE(18))) === '32x32', 'favicon.ico holds no 32x32 image');
    const page = await browser.newPage();
    try {
      await page.send('Network.enable');
      const missing = [];
      browser.listeners.push((msg) => {
        if (msg.method === 'Network.responseReceived' && msg.params.response.status >= 400) missing.push(msg.params.response.url);
      });
      await page.goto(`${server.url}?clock=virtual&start=1`);
      const links = await page.eval(`[...document.querySelectorAll('link[rel~=icon], link[rel=manifest]')].map((l) => l.getAttribute('href'))`);
      for (const want of ['favicon.ico', 'icon-192.png', 'manifest.webmanifest']) assert(links.includes(want), `the page does not link ${want}`);
      for (const href of links) {
        const status = await page.eval(`fetch('${href}').then((r) => r.status)`);
        assert(status === 200, `${href}: HTTP ${status}`);
      }
      assert(missing.length === 0, `the page asked for what is not there: ${missing.join(', ')}`);
    } finally {
      await closePage(page);
    }
  });

  // The page's scripts, as index.html loads them: each in the site, none of
  // them a whole program of its own size.
  await check('site: every page script is there, none over 600 lines', async () => {
    const html = fs.readFileSync(path.join(siteDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
    assert(scripts.length > 0 && scripts[scripts.length - 1] === 'road.js', `the page loads ${scripts.join(', ')}`);
    for (const name of scripts) {
      const lines = fs.readFileSync(path.join(siteDir, name), 'utf8').split('\n').length;
      assert(lines <= 600, `${name} has ${lines} lines`);
    }
    console.log(`     ${scripts.length} scripts`);
  });

  await check('site: under 1 MB', async () => {
    let total = 0;
    for (const f of fs.readdirSync(siteDir)) total += fs.statSync(path.join(siteDir, f)).size;
    console.log(`     ${total} bytes in ${fs.readdirSync(siteDir).length} files`);
    assert(total < 1024 * 1024, `${total} bytes`);
  });

  await browser.close();
  await server.close();
  const failed = results.filter((r) => !r.ok);
  console.log(`${results.length - failed.length} of ${results.length} passed`);
  process.exit(failed.length ? 1 : 0);
}

main().catch(async (e) => {
  console.error(e);
  if (browser) await browser.close();
  process.exit(1);
});
