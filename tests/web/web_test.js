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
const reference = path.join(buildDir, 'tests', 'web_reference');

// --- keys as a keyboard gives them, and as a terminal sends them -------------------

function keyOf(ch) {
  // A character key as the US layout has it.
  const shifted = { '{': 'BracketLeft', ':': 'Semicolon', '<': 'Comma', '@': 'Digit2' };
  const plain = { '[': 'BracketLeft', ';': 'Semicolon', ',': 'Comma', '.': 'Period', ' ': 'Space' };
  let code;
  if (/[a-z]/i.test(ch)) code = `Key${ch.toUpperCase()}`;
  else if (/[0-9]/.test(ch)) code = `Digit${ch}`;
  else code = plain[ch] || shifted[ch];
  const shift = /[A-Z]/.test(ch) || ch in shifted;
  return { event: { key: ch, code, text: ch, shift }, bytes: ch };
}
const K = {
  enter: { event: { key: 'Enter', code: 'Enter', text: '\r', keyCode: 13 }, bytes: '\r' },
  esc: { event: { key: 'Escape', code: 'Escape', keyCode: 27 }, bytes: '\x1b' },
  ctrlC: { event: { key: 'c', code: 'KeyC', ctrl: true, keyCode: 67 }, bytes: '\x03' },
  down: { event: { key: 'ArrowDown', code: 'ArrowDown', keyCode: 40 }, bytes: '\x1b[B' },
  left: { event: { key: 'ArrowLeft', code: 'ArrowLeft', keyCode: 37 }, bytes: '\x1b[D' },
  right: { event: { key: 'ArrowRight', code: 'ArrowRight', keyCode: 39 }, bytes: '\x1b[C' },
  up: { event: { key: 'ArrowUp', code: 'ArrowUp', keyCode: 38 }, bytes: '\x1b[A' },
  home: { event: { key: 'Home', code: 'Home', keyCode: 36 }, bytes: '\x1b[H' },
  end: { event: { key: 'End', code: 'End', keyCode: 35 }, bytes: '\x1b[F' },
  f1: { event: { key: 'F1', code: 'F1', keyCode: 112 }, bytes: '\x1bOP' },
  f2: { event: { key: 'F2', code: 'F2', keyCode: 113 }, bytes: '\x1bOQ' },
  f10: { event: { key: 'F10', code: 'F10', keyCode: 121 }, bytes: '\x1b[21~' },
  altN: { event: { key: 'n', code: 'KeyN', alt: true, keyCode: 78 }, bytes: '\x1bn' },
};
const keys = (s) => [...s].map(keyOf);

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
      return { shown: getComputedStyle(k).display !== 'none', col: Math.floor((b.left - c.left) / (c.width / 80)) + 1,
        row: Math.floor((b.top - c.top) / (c.height / 25)) + 1, lines: b.height / (c.height / 400) };
    })()})`);
}

// The cursor is shown where the screen has it: the two bottom lines of its cell.
function assertCursorDrawn(screen) {
  const b = screen.cursorBox;
  assert(b.shown, 'the cursor is not shown');
  assert(b.col === screen.cursor.col && b.row === screen.cursor.row && b.lines === 2,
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

// The play-mode keys of the terminal tests, each of the 28 notes in both
// cases where it has two, keys that are no note, and keys without a
// character code.
const playKeys = [
  ...keys('ASDFJKL;QWERUIOPZXCM,.1257[8'), ...keys('asdfjkl;qweruiopzxcm'),
  keyOf('K'), ...keys('BGhNTvY03469 {:<@'), K.ctrlC, K.enter, keyOf('b'),
  K.down, K.left, K.end, K.right, K.f1, K.f10, K.up, K.home, K.f2, K.altN,
];

// The road of one run: the opening tune and the continue prompt, the menu,
// the chart and play mode, a sheet by way of the menu, and out through the
// exit screen and the closing tune.
const road = [
  [keyOf('x')], [K.enter], playKeys, [K.esc], [keyOf('5')], keys('qwe'), [K.esc], [K.esc],
];

function hex(s) {
  return Buffer.from(s, 'latin1').toString('hex');
}

function wavSamples(file) {
  const b = fs.readFileSync(file);
  assert(b.toString('latin1', 0, 4) === 'RIFF' && b.toString('latin1', 8, 12) === 'WAVE', 'not a WAV file');
  let pos = 12;
  while (pos + 8 <= b.length) {
    const id = b.toString('latin1', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    if (id === 'fmt ') {
      assert(b.readUInt16LE(pos + 8) === 1 && b.readUInt16LE(pos + 10) === 1, 'not mono PCM');
      assert(b.readUInt32LE(pos + 12) === 48000 && b.readUInt16LE(pos + 22) === 16, 'not 16-bit 48 kHz');
    }
    if (id === 'data') return new Int16Array(b.buffer.slice(b.byteOffset + pos + 8, b.byteOffset + pos + 8 + size));
    pos += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// The opening tune as the terminal edition plays it under the virtual
// clock: its recording and its trace, made once.
let opening = null;
function nativeOpening() {
  if (opening) return opening;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-wav-'));
  try {
    const wav = path.join(dir, 'opentune.wav');
    const tracePath = path.join(dir, 'trace');
    execFileSync(path.join(binDir, 'opentune'), [], {
      env: { ...process.env, TONARELLO_CLOCK: 'virtual', TONARELLO_AUDIO: `wav:${wav}`, TONARELLO_TRACE: tracePath },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    opening = { samples: wavSamples(wav), trace: fs.readFileSync(tracePath, 'utf8').trim().split('\n') };
    return opening;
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

  // Crisp pixels: the screen fills the window by a whole number of the
  // display's own pixels per screen pixel, whatever its pixel ratio.
  await check('screen: scaled by whole display pixels at pixel ratios 1, 1.25 and 2', async () => {
    const page = await openPage('clock=virtual&start=1', true);
    try {
      for (const [ratio, width, height] of [[1, 1300, 820], [1.25, 1301, 821], [2, 700, 500], [1, 500, 300]]) {
        await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: ratio, mobile: false });
        await page.waitFor(`document.getElementById('canvas').dataset.fittedTo === '${width}x${height}@${ratio}'`);
        const r = await page.eval(`(() => { const c = document.getElementById('canvas').getBoundingClientRect();
          return { w: c.width * devicePixelRatio, h: c.height * devicePixelRatio, cssW: c.width, cssH: c.height }; })()`);
        const k = r.w / 640;
        const room = Math.min((width * ratio) / 640, (height * ratio) / 400);
        const fits = r.cssW <= width + 0.01 && r.cssH <= height + 0.01;
        assert(fits, `at ratio ${ratio} the screen (${r.cssW}x${r.cssH}) does not fit ${width}x${height}`);
        if (room >= 1) {
          assert(Math.abs(k - Math.floor(room)) < 1e-6 && Math.abs(r.h / 400 - k) < 1e-6,
            `at ratio ${ratio} in ${width}x${height}: ${r.w}x${r.h} display pixels, not ${Math.floor(room)} for each`);
        }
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
