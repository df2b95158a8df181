// The speaker: the audio context and its worklet, the page clock tied to
// the audio timeline, each change of the programs' speaker placed on it,
// and what the page says when the browser's sound does not start, stops or
// is closed.
'use strict';

// Loud enough, never painful: the terminal edition's level.
const SPEAKER_LEVEL = 0.25;
// How far ahead of the page clock a change is placed on the audio
// timeline: more than a 50 ms stall of the page plus a render quantum, so
// that a note stamped with its wait's deadline still arrives in time.
const AUDIO_LEAD_MS = 70;
// The same for a change that answers a key (play mode): made at once, it
// only has to beat the worklet's own rendering ahead, and a player hears
// the difference.
const KEY_LEAD_MS = 25;
// How long a program about to sound waits for the audio context to run
// (a browser may take a second or two to open its output; a run whose
// audio has not started by then is silent, and the page says so), and
// then for its clock to keep the page clock's pace: over the last
// AUDIO_PACE_MS both moved as far, within AUDIO_PACE_SLACK_MS (a few of
// the blocks it renders at a time).
const AUDIO_RUNNING_MS = 4000;
const AUDIO_MOVING_MS = 2000;
const AUDIO_PACE_MS = 100;
const AUDIO_PACE_SLACK_MS = 6;

// The programs' speaker module decides what sounds when (score time, the
// timer's limits, the wait chain); the page only ties score time to the
// audio timeline and hands each change to the worklet.
const speaker = {
  freqHz: 0,
  divisor: 0,
  ctx: null,
  node: null,
  // The volume between the speaker and the output.
  volume: null,
  ready: null,
  // Page clock and audio frame of one moment, for placing changes.
  pageRefMs: null,
  frameRef: 0,
  // The divisor before the last change, and when the speaker last fell silent.
  divisorWas: 0,
  silentSinceMs: 0,
  // The lead the last change was placed with.
  leadMs: AUDIO_LEAD_MS,
  // The audio clock has been seen keeping pace (or waited for long enough).
  moving: false,
  // No context could be made, or its worklet would not load.
  failed: false,
  // The context has been seen running.
  hasRun: false,
  stats: null,
};

// Under trace=1, every change as the programs made it, [score ms,
// divisor], and as placed on the audio timeline, [frame, divisor].
const speakerChanges = [];
const placedChanges = [];

function audioPossible() {
  return window.isSecureContext && typeof AudioWorkletNode === 'function';
}

// Made while the start line waits, so that the first tone finds it ready;
// it sounds once the answer to the start line lets it.
function prepareAudio() {
  if (!audioPossible() || virtualClock) return;
  try {
    // At the output's own rate: the synthesiser renders at whatever the
    // context runs at, so nothing is resampled after it.
    speaker.ctx = new AudioContext({ latencyHint: 'interactive' });
  } catch (e) {
    console.warn('TONARELLO: no sound:', e);
    speaker.ctx = null;
    speaker.failed = true;
    return;
  }
  const c = speaker.ctx;
  // A click anywhere brings back a sound the browser stopped.
  window.addEventListener('pointerdown', () => {
    if (clock.stoppedAtMs !== null) wakeAudio();
  });
  speaker.ready = Promise.all([
    fetch('synth.wasm').then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('synth.wasm')))),
    c.audioWorklet.addModule('worklet.js'),
  ]).then(([wasm]) => {
    speaker.node = new AudioWorkletNode(c, 'tonarello-speaker', {
      numberOfInputs: 0,
      outputChannelCount: [1],
      processorOptions: { wasm, amplitude: SPEAKER_LEVEL },
    });
    speaker.node.port.onmessage = (e) => {
      if (e.data.type === 'stats' && speaker.stats) {
        speaker.stats(e.data);
        speaker.stats = null;
      }
    };
    speaker.volume = new GainNode(c, { gain: volumeGain(settings.volume) });
    speaker.volume.connect(c.destination);
    connectSpeaker();
    c.onstatechange = audioStateChanged;
    audioStateChanged();
  }).catch((e) => {
    console.warn('TONARELLO: no sound:', e);
    speaker.node = null;
    speaker.failed = true;
  });
}

// The speaker reaches the output through the volume, unless muted.
function connectSpeaker() {
  if (!speaker.node) return;
  speaker.node.disconnect();
  if (!settings.muted) speaker.node.connect(speaker.volume);
}

// A context the browser suspended (another tab's sound, a phone's call,
// the device asleep) runs again on the next key; one it closed cannot,
// and the page says so. True where the key only brings the sound back.
function wakeAudio() {
  const c = speaker.ctx;
  if (!c || state !== 'running') return false;
  if (c.state === 'suspended' || c.state === 'interrupted') {
    c.resume().catch(() => soundLost());
  } else if (c.state === 'closed') {
    soundLost();
  }
  return clock.stoppedAtMs !== null;
}

const SOUND_STOPPED = 'The browser has stopped the sound: press a key or click to bring it back.';

// Once the audio has run, a context the browser suspends stops the
// programs' time with it, and the page says what brings it back; when it
// runs again, the programs go on from where they stood, everything they
// placed on the page clock moved on by the time it stood.
function audioStateChanged() {
  const c = speaker.ctx;
  if (c.state === 'running') {
    speaker.hasRun = true;
    if (clock.stoppedAtMs !== null) soundBack();
    // Sounding after all, later than the page waited for.
    if (soundEl.textContent === SOUND_SILENT) soundEl.hidden = true;
    catchUp();
  } else if (c.state === 'closed' && clock.stoppedAtMs !== null) {
    // It will not come back: the programs go on, and the page says so.
    soundBack();
    soundLost();
  } else if ((c.state === 'suspended' || c.state === 'interrupted') && speaker.hasRun &&
             state === 'running' && clock.stoppedAtMs === null) {
    clock.stoppedAtMs = performance.now();
    soundEl.textContent = SOUND_STOPPED;
    soundEl.hidden = false;
  }
}

function soundBack() {
  const stood = performance.now() - clock.stoppedAtMs;
  clock.stoppedAtMs = null;
  clock.stoodMs += stood;
  clock.originMs += stood;
  if (clock.scoreMs !== null) clock.scoreMs += stood;
  if (speaker.pageRefMs !== null) speaker.pageRefMs += stood;
  speaker.silentSinceMs += stood;
  for (const k of keyQueue) k.atMs += stood;
  for (const f of framesDue) f.dueMs += stood;
  showFrames();
  if (soundEl.textContent === SOUND_STOPPED) soundEl.hidden = true;
}

function soundLost() {
  soundEl.textContent = 'No sound: the browser has closed the page\'s audio. Reload the page to hear it again.';
  soundEl.hidden = false;
}

// The page could not play: no context, or one that never ran.
const SOUND_SILENT = 'No sound: the browser\'s audio did not start, so this run is silent.';
function soundSilent() {
  soundEl.textContent = SOUND_SILENT;
  soundEl.hidden = false;
}

function audioRunning() {
  return speaker.node !== null && speaker.ctx.state === 'running';
}

// Polls until cond() holds or ms have passed.
async function until(cond, ms) {
  const endMs = performance.now() + ms;
  while (!cond() && performance.now() < endMs) await new Promise((r) => setTimeout(r, 5));
}

// Waits until the audio runs or cannot, so that the first tone of a tune
// is neither late nor clipped. A context can be "running" with its clock
// still standing while its output starts (a sound server's stream takes
// most of a second), and then run fast while the output's buffer fills:
// the page clock is tied to the audio clock at the first change, so the
// first time the audio clock must be keeping the page clock's pace by then.
// The program about to sound starts once the audio has (its clock begins
// there), so that none of its changes is lost to a slow output.
async function audioSettled() {
  if (speaker.moving || virtualClock) return;
  const c = speaker.ctx;
  if (c) await until(() => speaker.failed || c.state === 'closed' || audioRunning(), AUDIO_RUNNING_MS);
  if (!audioRunning()) {
    // Not waited for again; a context that runs later still sounds.
    speaker.moving = true;
    if (speaker.failed || c) soundSilent();
    return;
  }
  // Page and audio times, in ms, over the last AUDIO_PACE_MS.
  const seen = [];
  await until(() => {
    const now = { pageMs: performance.now(), audioMs: c.currentTime * 1000 };
    seen.push(now);
    while (seen.length > 2 && now.pageMs - seen[1].pageMs >= AUDIO_PACE_MS) seen.shift();
    const from = seen[0];
    const pageMs = now.pageMs - from.pageMs;
    const audioMs = now.audioMs - from.audioMs;
    const pace = pageMs >= AUDIO_PACE_MS && audioMs > 0 && Math.abs(audioMs - pageMs) <= AUDIO_PACE_SLACK_MS;
    // Read at the start of a short task, the two clocks agree (the audio
    // clock stands still while a task runs): the tie is made here.
    if (pace) tieClocks(now.pageMs, c.currentTime * c.sampleRate);
    return c.state !== 'running' || pace;
  }, AUDIO_MOVING_MS);
  // Keeping pace, or never going to: either way not waited for again.
  speaker.moving = true;
}

// A tone that began before the audio ran is heard from the moment it runs.
function catchUp() {
  if (audioRunning() && !virtualClock && speaker.divisor !== 0 && speaker.pageRefMs === null)
    placeChange(performance.now(), speaker.divisor, false);
}

// pageMs on the page clock is audio frame `frame`; a tie counts as the
// start of a silence, so the next change keeps it.
function tieClocks(pageMs, frame) {
  speaker.pageRefMs = pageMs;
  speaker.frameRef = frame;
  if (speaker.divisor === 0) speaker.silentSinceMs = pageMs;
}

function placeChange(atMs, divisor, keyed) {
  const c = speaker.ctx;
  // The two clocks are tied once, and again after a second of silence,
  // where a correction cannot be heard.
  if (speaker.pageRefMs === null || (speaker.divisorWas === 0 && atMs - speaker.silentSinceMs > 1000))
    tieClocks(performance.now(), c.currentTime * c.sampleRate);
  const lead = keyed ? KEY_LEAD_MS : AUDIO_LEAD_MS;
  speaker.leadMs = lead;
  const frame = (atMs - speaker.pageRefMs + lead) * (c.sampleRate / 1000) + speaker.frameRef;
  speaker.node.port.postMessage({ type: 'change', frame, divisor });
  if (tracing) placedChanges.push([frame, divisor]);
}

// The web speaker sink's output: at atMs of score time the speaker takes
// the timer divisor (0: silent), asked for as freqHz.
function setSpeaker(atMs, divisor, freqHz, keyed) {
  if (tracing) speakerChanges.push([atMs, divisor]);
  recordChange(atMs, divisor);
  const pageMs = virtualClock ? atMs : clock.originMs + atMs;
  if (divisor === 0 && speaker.divisor !== 0) speaker.silentSinceMs = pageMs;
  speaker.divisorWas = speaker.divisor;
  speaker.divisor = divisor;
  speaker.freqHz = divisor === 0 ? 0 : freqHz;
  if (virtualClock || !speaker.ctx) return;
  if (audioRunning()) placeChange(pageMs, divisor, keyed);
}
