// A private PulseAudio server with one null sink, which consumes audio in
// real time like a sound card, and a recorder of what reaches it: the
// browser's sound heard where a listener's would be. And the tones of a
// recording, found from the zero crossings of the square wave.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const RATE_HZ = 48000;

class SoundServer {
  static async start(sink = 'tonarello') {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonarello-pulse-'));
    fs.chmodSync(dir, 0o700);
    // Its own runtime folder, and a home where a machine has none (CI).
    const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: process.env.HOME || dir };
    // Anonymous clients: the browser and the recorder need no cookie.
    const proc = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1',
      '--load=module-native-protocol-unix auth-anonymous=1',
      `--load=module-null-sink sink_name=${sink} rate=${RATE_HZ}`],
    { env, stdio: 'ignore' });
    const server = new SoundServer(proc, dir, env, sink);
    const socket = path.join(dir, 'pulse', 'native');
    const end = Date.now() + 10000;
    while (!fs.existsSync(socket)) {
      if (Date.now() > end || proc.exitCode !== null) {
        await server.stop();
        throw new Error('the sound server did not start');
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    return server;
  }

  constructor(proc, dir, env, sink) {
    this.proc = proc;
    this.dir = dir;
    this.env = env;
    this.sink = sink;
    this.exited = new Promise((resolve) => proc.on('exit', resolve));
  }

  // What a client needs in its environment to play into the sink.
  clientEnv() {
    return { XDG_RUNTIME_DIR: this.dir, PULSE_SINK: this.sink };
  }

  // Starts recording the sink's monitor; stop() gives the samples.
  record() {
    const file = path.join(this.dir, `rec-${Date.now()}.raw`);
    const proc = spawn('parec', ['-d', `${this.sink}.monitor`, `--rate=${RATE_HZ}`, '--channels=1',
      '--format=s16le', '--latency-msec=20', file], { env: this.env, stdio: 'ignore' });
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    return {
      stop: async () => {
        proc.kill('SIGINT');
        await exited;
        const b = fs.readFileSync(file);
        fs.rmSync(file, { force: true });
        return new Int16Array(b.buffer.slice(b.byteOffset, b.byteOffset + (b.length & ~1)));
      },
    };
  }

  // Plays 16-bit samples through pacat, as a plain client would; resolves
  // when they have been played.
  play(samples) {
    const proc = spawn('pacat', ['-d', this.sink, `--rate=${RATE_HZ}`, '--channels=1',
      '--format=s16le', '--latency-msec=20'], { env: this.env, stdio: ['pipe', 'ignore', 'ignore'] });
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    proc.stdin.end(Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
    return exited;
  }

  async stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The tones of a recorded square wave: runs of at least three half-periods
// of one length (within 3 %), each with the time of its first crossing in
// milliseconds and its frequency.
function tonesOf(samples) {
  const crossings = [];
  for (let i = 1; i < samples.length; ++i) {
    const p = samples[i - 1];
    const q = samples[i];
    // Only the wave's own edges: a large swing through zero.
    if ((p < 0) !== (q < 0) && Math.abs(p - q) > 4000) crossings.push(i - 1 + p / (p - q));
  }
  const runs = [];
  let run = null;
  for (let i = 0; i + 1 < crossings.length; ++i) {
    const half = crossings[i + 1] - crossings[i];
    if (run && Math.abs(half - run.half) / run.half < 0.03) {
      run.half = (run.half * run.count + half) / (run.count + 1);
      ++run.count;
    } else {
      run = { at: crossings[i], half, count: 1 };
      runs.push(run);
    }
  }
  return runs.filter((r) => r.count >= 3).map((r) => ({
    ms: (r.at * 1000) / RATE_HZ, freqHz: RATE_HZ / (2 * r.half), halfMs: (r.half * 1000) / RATE_HZ,
  }));
}

module.exports = { SoundServer, tonesOf, RATE_HZ };
