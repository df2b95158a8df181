// The recording: the speaker's changes of this run, as the programs made
// them, rendered on request by the synthesiser's own module (synth.wasm, as
// the worklet plays it) into the file the terminal edition records with
// TONARELLO_AUDIO=wav:FILE: 16-bit PCM mono at the programs' rate, file
// sample k the synthesiser's sample k + its lookahead (so that a tone at
// 0 ms starts on the first sample), and the last edge's ringing after the
// session's end. Whatever the output's volume or mute, the file holds the
// speaker as the programs set it.
'use strict';

// The terminal edition's rate, whatever the audio context runs at.
const RECORDING_RATE_HZ = 48000;
// As the recorder ends a file: its last edge rings out (three lookaheads
// past the end).
const RECORDING_TAIL_LOOKAHEADS = 3;
// The most the synthesiser module renders at a time (its one block).
const RECORDING_BLOCK_FRAMES = 4096;
// [score ms, divisor] for every change since the run began.
const recorded = [];
// Where the run ended in its score, once it has.
let recordingEndedMs = null;
let recordingModule = null;

function recordChange(atMs, divisor) {
  recorded.push([atMs, divisor]);
}

// A new run is a new recording.
function recordingRestart() {
  recorded.length = 0;
  recordingEndedMs = null;
}

// The run is over: its recording ends here, however long the page stays.
function recordingEnd() {
  recordingEndedMs = recordingEndMs();
}

// Where the run stands now in its score: the later of the page clock (less
// the time the sound stood) and the last change made, which a wait ending
// ahead of its deadline may have placed later.
function recordingEndMs() {
  if (recordingEndedMs !== null) return recordingEndedMs;
  let nowMs = clock.virtualMs;
  if (!virtualClock) nowMs = (clock.stoppedAtMs === null ? performance.now() : clock.stoppedAtMs) - clock.originMs;
  return recorded.length ? Math.max(nowMs, recorded[recorded.length - 1][0]) : Math.max(0, nowMs);
}

// The samples of the run so far, rendered as the recorder renders them:
// before each change, what lies before its reach, then the change.
async function recordingSamples() {
  if (!recordingModule) {
    recordingModule = fetch('synth.wasm')
      .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('synth.wasm'))))
      .then((bytes) => WebAssembly.compile(bytes))
      .catch((e) => {
        recordingModule = null;
        throw e;
      });
  }
  const synth = (await WebAssembly.instantiate(await recordingModule, {})).exports;
  synth._initialize();
  synth.synth_start(SPEAKER_LEVEL, RECORDING_RATE_HZ);
  const lookahead = synth.synth_lookahead_frames();
  const perMs = RECORDING_RATE_HZ / 1000;
  const total = Math.trunc(recordingEndMs() * perMs) + RECORDING_TAIL_LOOKAHEADS * lookahead;
  const out = new Int16Array(Math.max(0, total));
  let done = 0;
  const renderTo = (frame) => {
    while (done < frame) {
      const n = Math.min(RECORDING_BLOCK_FRAMES, frame - done);
      out.set(new Int16Array(synth.memory.buffer, synth.synth_block(n), n), done);
      done += n;
    }
  };
  for (const [atMs, divisor] of recorded) {
    const pos = atMs * perMs;
    renderTo(Math.min(out.length, Math.trunc(pos) - lookahead));
    synth.synth_set(pos, divisor);
  }
  renderTo(out.length);
  return out;
}

// The samples in a WAV file, its header as the recorder writes it.
async function recordingWav() {
  const samples = await recordingSamples();
  const bytes = new ArrayBuffer(44 + samples.length * 2);
  const v = new DataView(bytes);
  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, RECORDING_RATE_HZ, true);
  v.setUint32(28, RECORDING_RATE_HZ * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => v.setInt16(44 + 2 * i, s, true));
  return bytes;
}
