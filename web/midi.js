// A MIDI keyboard: behind the MIDI control (the browser asks the user only
// on its press), every input there and every one plugged in later is read;
// each note-on is the chart's note key nearest its pitch, given to the
// programs as a typed key is. The bytes go through the core's own parser
// and mapping (midi.wasm, one instance for each input).
'use strict';

const midiEl = document.getElementById('midi');
let midiModule = null;
let midiAccess = null;
// Each input read, by its id: its parser.
const midiParsers = new Map();

function loadMidiModule() {
  if (!midiModule) {
    midiModule = fetch('midi.wasm')
      .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('midi.wasm'))))
      .then((bytes) => WebAssembly.compile(bytes))
      .catch((e) => {
        midiModule = null;
        throw e;
      });
  }
  return midiModule;
}

// The control's words: MIDI before its press and while an input is
// plugged in, and otherwise why nothing is played.
function showMidi(why) {
  const plugged = midiAccess ? [...midiAccess.inputs.values()].filter((p) => p.state === 'connected') : [];
  midiEl.setAttribute('aria-pressed', String(midiAccess !== null));
  if (why) midiEl.textContent = `MIDI: ${why}`;
  else if (midiAccess && plugged.length === 0) midiEl.textContent = 'MIDI: no device plugged in';
  else midiEl.textContent = 'MIDI';
  midiEl.title = plugged.map((p) => p.name).join(', ');
}

function readMidiInput(port, module) {
  if (port.type !== 'input' || port.state !== 'connected') return;
  if (!midiParsers.has(port.id)) {
    const parser = new WebAssembly.Instance(module, {}).exports;
    if (parser._initialize) parser._initialize();
    midiParsers.set(port.id, parser);
  }
  const parser = midiParsers.get(port.id);
  // Setting the handler opens the port.
  port.onmidimessage = (ev) => {
    const codes = [];
    for (const byte of ev.data) {
      const code = parser.midi_feed(byte);
      if (code >= 0) codes.push(code);
    }
    if (codes.length && state === 'running') giveCodes(codes, ev.timeStamp || performance.now());
  };
}

async function startMidi() {
  if (midiAccess) return;
  let access;
  try {
    access = await navigator.requestMIDIAccess();
  } catch (e) {
    console.warn('TONARELLO: no MIDI:', e.message);
    showMidi('not allowed');
    return;
  }
  let module;
  try {
    module = await loadMidiModule();
  } catch (e) {
    console.warn('TONARELLO: no MIDI:', e.message);
    showMidi('could not be loaded');
    return;
  }
  midiAccess = access;
  for (const port of access.inputs.values()) readMidiInput(port, module);
  access.onstatechange = (ev) => {
    readMidiInput(ev.port, module);
    showMidi();
  };
  showMidi();
}

function setUpMidi() {
  if (typeof navigator.requestMIDIAccess !== 'function') {
    midiEl.hidden = true;
    return;
  }
  showMidi();
}
