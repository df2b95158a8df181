// The programs: each in its own WebAssembly module, fetched once, run on
// the page's screen, keys, clock and speaker through the ports the page
// gives it (hostPorts, read by console/web/ports.js), and their trace.
'use strict';

const traceLines = [];
function trace(line) {
  if (!tracing) return;
  traceLines.push(line);
  console.log(line);
}

const factories = new Map();
// What could not be fetched, for the page's notice.
const missing = new Set();
const binaries = new Map();

// Each program is a script defining `<name>_module` beside its WebAssembly;
// both are fetched once and kept.
function loadProgram(name) {
  if (!/^[a-z0-9_]+$/.test(name)) return Promise.resolve(null);
  if (!factories.has(name)) {
    factories.set(name, new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = `${name}.js`;
      script.onload = () => resolve(window[`${name}_module`] || null);
      script.onerror = () => {
        missing.add(`${name}.js`);
        resolve(null);
      };
      document.head.appendChild(script);
    }));
    binaries.set(name, fetch(`${name}.wasm`)
      .then((r) => (r.ok ? r.arrayBuffer() : null))
      .then((bytes) => {
        if (!bytes) missing.add(`${name}.wasm`);
        return bytes;
      })
      .then((bytes) => (bytes ? WebAssembly.compile(bytes) : null))
      .catch(() => null));
  }
  return Promise.all([factories.get(name), binaries.get(name)]).then(([factory, wasm]) =>
    factory && wasm ? { factory, wasm } : null);
}

let depth = 0;

async function runProgram(name) {
  const program = await loadProgram(name);
  if (!program) return -1;
  const top = depth === 0;
  let instance;
  try {
    instance = await program.factory({
      host: hostPorts,
      programName: name,
      isTop: top,
      print: (text) => console.log(text),
      printErr: (text) => console.warn(text),
      instantiateWasm: (imports, receive) => {
        WebAssembly.instantiate(program.wasm, imports).then((inst) => receive(inst),
          (e) => console.error(`TONARELLO: ${name} will not start:`, e));
        return {};
      },
    });
  } catch (e) {
    console.error(`TONARELLO: ${name} will not start:`, e);
    return -1;
  }
  ++depth;
  try {
    const code = await instance.ccall('main', 'number', [], [], { async: true });
    await reachScore();
    instance._web_console_end();
    return code;
  } finally {
    --depth;
  }
}

async function spawn(name) {
  await reachScore();
  // The child's tones go to the same speaker: it should be sounding.
  await audioSettled();
  try {
    return await runProgram(name);
  } catch (e) {
    // A child that dies leaves its parent running, as a process would;
    // its status is that of a program ended by abort.
    console.error(`TONARELLO: ${name} stopped:`, e);
    return 128 + 6;
  }
}

const hostPorts = {
  screenTake,
  screenGive,
  nextKey: async () => {
    await reachScore();
    clock.scoreMs = null;
    if (keyQueue.length) return takeKey();
    waiting = true;
    const key = await nextKey();
    waiting = false;
    return key;
  },
  sleepUntil,
  speaker: setSpeaker,
  spawn,
  trace,
  get virtualClock() {
    return virtualClock;
  },
  get virtualMs() {
    return clock.virtualMs;
  },
  set virtualMs(ms) {
    clock.virtualMs = ms;
  },
  get originMs() {
    return clock.originMs;
  },
  get speakerDivisor() {
    return speaker.divisor;
  },
};
