// Headless firefox-esr driven over its built-in WebDriver BiDi protocol: a
// WebSocket at ws://127.0.0.1:PORT/session carrying JSON commands and
// events. The client is Debian's node-ws: Node 18, Debian 12's, has no
// WebSocket of its own.
'use strict';

const { spawn } = require('child_process');
const WebSocket = require('ws');
const fs = require('fs');
const os = require('os');
const path = require('path');

// A fresh profile that asks nothing, reports nothing and lets a page play
// sound without a gesture (the keys typed here are the gestures anyway).
const PREFS = {
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'app.update.disabledForTesting': true,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
};

class Firefox {
  // env: variables added to the browser's environment (a sound server's).
  static async launch(env = {}) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-firefox-'));
    // Downloads go into the profile, which goes when the browser does.
    const prefs = { ...PREFS, 'browser.download.folderList': 2, 'browser.download.dir': path.join(profile, 'downloads'),
      'browser.download.useDownloadDir': true, 'browser.download.always_ask_before_handling_new_types': false };
    fs.writeFileSync(path.join(profile, 'user.js'),
      Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    const proc = spawn(process.env.FIREFOX || 'firefox-esr',
      ['--headless', '--no-remote', '--remote-debugging-port', '0', '--profile', profile, 'about:blank'],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1', ...env } });
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    let stderr = '';
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`firefox-esr did not listen: ${stderr.slice(-2000)}`)), 30000);
      proc.stderr.on('data', (d) => {
        stderr = (stderr + d).slice(-8000);
        const m = /WebDriver BiDi listening on (ws:\/\/[^\s]+)/.exec(stderr);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      proc.on('exit', () => reject(new Error(`firefox-esr ended: ${stderr.slice(-2000)}`)));
    });
    const ws = new WebSocket(`${url.replace(/\/$/, '')}/session`);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('no WebDriver BiDi session'));
    });
    const f = new Firefox(proc, exited, profile, ws);
    await f.send('session.new', { capabilities: {} });
    const tree = await f.send('browsingContext.getTree', {});
    f.context = tree.contexts[0].context;
    await f.send('session.subscribe', { events: ['log.entryAdded'] });
    return f;
  }

  constructor(proc, exited, profile, ws) {
    this.proc = proc;
    this.exited = exited;
    this.profile = profile;
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.console = [];
    this.errors = [];
    ws.onmessage = (m) => this.dispatch(JSON.parse(m.data));
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (!p) return;
      if (msg.type === 'error') p.reject(new Error(`${p.method}: ${msg.error}: ${msg.message}`));
      else p.resolve(msg.result);
    } else if (msg.method === 'log.entryAdded') {
      const e = msg.params;
      if (e.type === 'javascript') this.errors.push(e.text);
      else this.console.push({ type: e.method, text: e.text });
    }
  }

  send(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  async goto(url) {
    this.console.length = 0;
    this.errors.length = 0;
    await this.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  // The value of a page expression (awaited when it is a promise), through JSON.
  async eval(expression) {
    const r = await this.send('script.evaluate', {
      expression: `(async () => JSON.stringify(await (${expression})))()`,
      target: { context: this.context }, awaitPromise: true,
    });
    if (r.type === 'exception') throw new Error(`page: ${r.exceptionDetails.text}`);
    return r.result.value === undefined ? undefined : JSON.parse(r.result.value);
  }

  async waitFor(expression, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (await this.eval(`!!(${expression})`)) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${expression}; page errors: ${this.errors.join('; ')}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // A key typed: the keys held in order, then let go in reverse (WebDriver's
  // key values: a character, or one of its codes for Enter, Alt, F1 ...).
  async key(held) {
    const actions = [...held.map((value) => ({ type: 'keyDown', value })),
      ...[...held].reverse().map((value) => ({ type: 'keyUp', value }))];
    await this.send('input.performActions', { context: this.context, actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  async close() {
    try {
      await Promise.race([this.send('browser.close', {}), new Promise((r) => setTimeout(r, 3000))]);
    } catch (e) {
      // already gone
    }
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    await this.exited;
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

module.exports = { Firefox };
