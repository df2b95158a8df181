// Headless chromium driven through the DevTools protocol over its pipe
// (--remote-debugging-pipe: JSON messages ended by NUL on descriptors 3 and
// 4), so that no browser of its own and no package are needed.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

class Browser {
  // env: variables added to the browser's environment (a sound server's).
  static async launch(env = {}) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-chromium-'));
    const args = [
      '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // A second name for localhost, which is not a secure context.
      '--host-resolver-rules=MAP tonarello.test 127.0.0.1',
      `--user-data-dir=${profile}`,
      '--remote-debugging-pipe', 'about:blank',
    ];
    // The sandbox cannot work for root; anyone else keeps it.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const proc = spawn(process.env.CHROMIUM || 'chromium', args,
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    const b = new Browser(proc, profile);
    await b.send('Target.setDiscoverTargets', { discover: true });
    return b;
  }

  constructor(proc, profile) {
    this.proc = proc;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.stderr = '';
    let buf = '';
    proc.stdio[2].on('data', (d) => {
      this.stderr = (this.stderr + d).slice(-4000);
    });
    proc.stdio[4].on('data', (d) => {
      buf += d;
      let end;
      while ((end = buf.indexOf('\0')) >= 0) {
        const msg = JSON.parse(buf.slice(0, end));
        buf = buf.slice(end + 1);
        this.dispatch(msg);
      }
    });
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (!p) return;
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
      return;
    }
    for (const l of this.listeners) l(msg);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId, targetId);
    this.listeners.push((msg) => {
      if (msg.sessionId === sessionId) page.dispatch(msg);
    });
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    return page;
  }

  async close() {
    try {
      await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 2000))]);
    } catch (e) {
      // already gone
    }
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    await this.exited;
    // The browser's helper processes may still be writing their last files.
    for (let attempt = 0; ; ++attempt) {
      try {
        fs.rmSync(this.profile, { recursive: true, force: true });
        break;
      } catch (e) {
        if (attempt === 20) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
}

class Page {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.console = [];
    this.errors = [];
    this.loaded = null;
  }

  dispatch(msg) {
    if (msg.method === 'Runtime.consoleAPICalled') {
      this.console.push({
        type: msg.params.type,
        text: msg.params.args.map((a) => (a.value !== undefined ? String(a.value) : a.description || '')).join(' '),
      });
    } else if (msg.method === 'Runtime.exceptionThrown') {
      const d = msg.params.exceptionDetails;
      this.errors.push((d.exception && d.exception.description) || d.text);
    } else if (msg.method === 'Page.loadEventFired' && this.loaded) {
      this.loaded();
    }
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = new Promise((resolve) => {
      this.loaded = resolve;
    });
    await this.send('Page.navigate', { url });
    await loaded;
  }

  // The value of a page expression (awaited when it is a promise).
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      throw new Error(`page: ${(r.exceptionDetails.exception && r.exceptionDetails.exception.description) || r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  // Polls a page expression until it is true, or fails after timeoutMs.
  async waitFor(expression, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (await this.eval(`!!(${expression})`)) return;
      if (Date.now() > end) {
        throw new Error(`timed out waiting for ${expression}; page errors: ${this.errors.join('; ')}`);
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // A key pressed and released, as the keyboard would give it.
  async key(k) {
    const modifiers = (k.alt ? 1 : 0) | (k.ctrl ? 2 : 0) | (k.meta ? 4 : 0) | (k.shift ? 8 : 0);
    const down = {
      type: k.text ? 'keyDown' : 'rawKeyDown', key: k.key, code: k.code, modifiers,
      windowsVirtualKeyCode: k.keyCode || 0,
    };
    if (k.text) down.text = k.text;
    await this.send('Input.dispatchKeyEvent', down);
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k.key, code: k.code, modifiers,
      windowsVirtualKeyCode: k.keyCode || 0 });
  }

  async click(x, y) {
    for (const type of ['mousePressed', 'mouseReleased'])
      await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
  }
}

module.exports = { Browser };
