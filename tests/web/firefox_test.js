// The web edition in Debian's firefox-esr, headless, over WebDriver BiDi:
// the whole road typed on the keyboard, every screen and the trace held to
// the terminal edition's, Mute and Volume across a reload, Save recording
// against the terminal edition's recording, and the start line on the real
// clock, its answer starting the audio worklet's sound into a private sound
// server.
//
//   NODE_PATH=/usr/share/nodejs node tests/web/firefox_test.js SITE_DIR NATIVE_BUILD_DIR
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Firefox } = require('./firefox');
const { serve } = require('./server');
const { SoundServer, tonesOf } = require('./sound_server');
const { keyOf, road, hex } = require('./road');

const [siteDir, buildDir] = process.argv.slice(2);
if (!siteDir || !buildDir) {
  console.error('usage: firefox_test.js SITE_DIR NATIVE_BUILD_DIR');
  process.exit(2);
}
const reference = path.join(buildDir, 'tests', 'web_reference');

function assert(cond, what) {
  if (!cond) throw new Error(what);
}

const results = [];
async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push(true);
    console.log(`ok   firefox: ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push(false);
    console.log(`FAIL firefox: ${name}\n     ${String(e.stack || e).split('\n').join('\n     ')}`);
  }
}

// Characters, background and (where something shows) foreground of every
// cell, and the cursor, as the terminal tests compare them.
function screenDiffs(want, seen) {
  const diffs = [];
  for (let row = 0; row < 25; ++row) {
    for (let col = 0; col < 80; ++col) {
      const [wch, wfg, wbg] = want.cells[row][col];
      const s = seen.cells[row][col];
      if (s.ch !== wch || s.bg !== wbg || (s.ch !== ' ' && s.fg !== wfg)) {
        diffs.push(`col ${col + 1} row ${row + 1}: want '${wch}' ${wfg}/${wbg}, seen '${s.ch}' ${s.fg}/${s.bg}`);
      }
    }
  }
  if (seen.cursor.col !== want.cursor[0] || seen.cursor.row !== want.cursor[1]) diffs.push('cursor');
  return diffs;
}

async function main() {
  const server = await serve(path.resolve(siteDir));
  let browser = await Firefox.launch();
  try {
    await check('the road: every screen and the whole trace as the terminal edition', async () => {
      const native = JSON.parse(execFileSync(reference,
        ['road', ...road.map((step) => hex(step.map((k) => k.bytes).join('')))], { encoding: 'utf8' }));
      await browser.goto(`${server.url}?clock=virtual&start=1&trace=1`);
      await browser.waitFor('window.tonarello && tonarello.idle');
      const read = () => browser.eval('({ cells: tonarello.cells(), cursor: tonarello.cursor() })');
      const screens = [await read()];
      for (const step of road) {
        for (const k of step) await browser.key(k.webdriver);
        await browser.waitFor('tonarello.idle');
        screens.push(await read());
      }
      screens.forEach((s, i) => {
        const d = screenDiffs(native.screens[i], s);
        assert(d.length === 0, `after step ${i}: ${d.length} differences\n  ${d.slice(0, 8).join('\n  ')}`);
      });
      const trace = await browser.eval('tonarello.trace');
      assert(trace.length === native.trace.length, `${trace.length} trace lines, the terminal edition ${native.trace.length}`);
      trace.forEach((line, i) => assert(line === native.trace[i], `trace line ${i + 1}: [${line}], the terminal edition [${native.trace[i]}]`));
      assert((await browser.eval('tonarello.state')) === 'ended', 'tonarela did not end');
      assert(browser.errors.length === 0, `page errors: ${browser.errors.join('; ')}`);
    });

    // Mute and Volume set on one visit are so after a reload; Save recording
    // at the continue prompt after the opening tune gives the terminal
    // edition's recording of it.
    await check('Mute and Volume survive a reload; Save recording gives the terminal edition\'s recording', async () => {
      await browser.goto(`${server.url}?clock=virtual&start=1`);
      await browser.waitFor('window.tonarello && tonarello.idle');
      await browser.eval(`(() => { document.getElementById('mute').click(); const v = document.getElementById('volume');
        v.value = '35'; v.dispatchEvent(new Event('input')); return 1; })()`);
      await browser.goto(`${server.url}?clock=virtual&start=1`);
      await browser.waitFor('window.tonarello && tonarello.idle');
      const seen = await browser.eval(`[document.getElementById('mute').getAttribute('aria-pressed'), document.getElementById('volume').value]`);
      assert(seen.join(' ') === 'true 35', `after a reload Mute is pressed ${seen[0]}, Volume ${seen[1]}`);
      await browser.eval(`(() => { window.saved = []; const make = URL.createObjectURL;
        URL.createObjectURL = (blob) => { saved.push(blob); return make.call(URL, blob); };
        document.getElementById('save').click(); return 1; })()`);
      await browser.waitFor('saved.length === 1', 10000);
      const file = Buffer.from(await browser.eval(`saved[0].arrayBuffer().then((b) => {
        let s = ''; const u = new Uint8Array(b); for (let i = 0; i < u.length; ++i) s += String.fromCharCode(u[i]); return btoa(s); })`), 'base64');
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-wav-'));
      let want;
      try {
        const wav = path.join(dir, 'opentune.wav');
        execFileSync(path.join(buildDir, 'bin', 'opentune'), [], {
          env: { ...process.env, TONARELLO_CLOCK: 'virtual', TONARELLO_AUDIO: `wav:${wav}` }, stdio: 'ignore' });
        want = fs.readFileSync(wav);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
      // The recorder's header is 44 bytes, its samples 16-bit little-endian.
      assert(file.length === want.length && file.subarray(0, 44).equals(want.subarray(0, 44)),
        `${file.length} bytes saved, the terminal edition's file ${want.length}, or another header`);
      let worst = 0;
      for (let i = 44; i < want.length; i += 2) worst = Math.max(worst, Math.abs(file.readInt16LE(i) - want.readInt16LE(i)));
      console.log(`     ${(file.length - 44) / 2} samples saved, largest difference ${worst}`);
      assert(worst <= 1, `a sample differs by ${worst}`);
    });

    // No sound server to be found and no sound card: the run goes on, and
    // the page says it is silent, as the terminal edition does.
    await browser.close();
    browser = null;
    const nowhere = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-nosound-'));
    try {
      browser = await Firefox.launch({ XDG_RUNTIME_DIR: nowhere, PULSE_SERVER: `unix:${path.join(nowhere, 'native')}` });
      await check('no sound device: the run goes on and the page says it is silent', async () => {
        await browser.goto(`${server.url}?trace=1`);
        await browser.waitFor('window.tonarello && tonarello.state === "start"');
        await browser.key(keyOf('x').webdriver);
        await browser.waitFor('tonarello.welcomeMs !== null', 5000);
        await browser.waitFor(`!document.getElementById('sound').hidden`, 10000);
        const said = await browser.eval(`document.getElementById('sound').textContent`);
        console.log(`     the audio context ${await browser.eval('tonarello.audioContext && tonarello.audioContext.state')}; the page says [${said}]`);
        assert(/silent/.test(said), `the page says [${said}]`);
        // The tune is played on, unheard.
        await browser.waitFor('tonarello.speakerChanges.length >= 10', 10000);
        assert((await browser.eval('tonarello.state')) === 'running', 'the run stopped');
      });
    } finally {
      if (browser) await browser.close();
      browser = null;
      fs.rmSync(nowhere, { recursive: true, force: true });
    }

    // The start line with sound: the browser plays into a sound server that
    // consumes audio in real time, recorded there.
    const pulse = await SoundServer.start();
    try {
      browser = await Firefox.launch(pulse.clientEnv());
      await check('the start line: a key starts the run, the tones of the worklet reach a sound server, every change placed, none late', async () => {
        await browser.goto(`${server.url}?trace=1`);
        await browser.waitFor('window.tonarello && tonarello.state === "start"');
        const line = (await browser.eval('tonarello.text()')).split('\n')[12].trim();
        assert(line === 'Press a key or click to start TONARELLO', `start line [${line}]`);
        const recording = pulse.record();
        await browser.key(keyOf('x').webdriver);
        await browser.waitFor('tonarello.welcomeMs !== null', 5000);
        const welcomeMs = await browser.eval('tonarello.welcomeMs');
        // The tune's first 6 s of score, however long its audio took to start.
        await browser.waitFor('(() => { const c = tonarello.speakerChanges; ' +
          'return c.length > 0 && c[c.length - 1][0] - c[0][0] >= 6000; })()', 15000);
        // The changes the programs made by now, and those the worklet was
        // handed (its count answers after every change posted before it).
        const audio = await browser.eval('(() => { const made = tonarello.speakerChanges.length; ' +
          'return tonarello.audio().then((a) => ({ ...a, made })); })()');
        const tones = tonesOf(await recording.stop());
        console.log(`     welcome panel ${welcomeMs.toFixed(1)} ms after the key; ${audio.changes} changes at ` +
          `${audio.sampleRate} Hz of the ${audio.made} made, ${audio.underruns} late, the closest ${audio.leastMarginMs.toFixed(1)} ms ahead; ` +
          `${tones.length} tones recorded`);
        assert(audio.running, `the audio is not running: ${JSON.stringify(audio)}`);
        // However long the audio takes to start, no change is left out.
        assert(audio.made >= 10 && audio.changes === audio.made, `${audio.changes} of the ${audio.made} changes made placed`);
        assert(audio.underruns === 0, `${audio.underruns} of ${audio.changes} changes late`);
        // What the speaker changes ask for reaches the sound server.
        const asked = new Set((await browser.eval('tonarello.trace')).filter((l) => / opentune sound /.test(l))
          .map((l) => Math.floor(1193181 / Number(l.split(' ')[3]))).map((d) => 1193181 / d));
        assert(tones.length >= 8, `only ${tones.length} tones reached the sound server`);
        const stray = tones.slice(0, -1).filter((t) => ![...asked].some((f) => Math.abs(t.freqHz - f) / f < 0.005));
        assert(stray.length === 0, `tones the tune does not ask for: ${stray.map((t) => t.freqHz.toFixed(1)).join(', ')}`);
        assert((await browser.eval('tonarello.keysQueued')) === 0, 'the start key was queued for the program');
        const said = await browser.eval(`(() => { const s = document.getElementById('sound'); return s.hidden ? '' : s.textContent; })()`);
        assert(said === '', `the page says [${said}] while it sounds`);
        assert(browser.errors.length === 0, `page errors: ${browser.errors.join('; ')}`);
      });
    } finally {
      if (browser) await browser.close();
      browser = null;
      await pulse.stop();
    }
  } finally {
    if (browser) await browser.close();
    await server.close();
  }
  const failed = results.filter((ok) => !ok).length;
  console.log(`firefox: ${results.length - failed} of ${results.length} passed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
