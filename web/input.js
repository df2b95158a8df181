// The keys: the keyboard's and the on-screen keys' codes, each with when it
// arrived, queued for the programs; a device with touch gets the on-screen
// keys, and a tap on the screen is any key.
'use strict';

const keyQueue = [];
let keyWaiter = null;
let startWaiter = null;

// A key is taken from the browser only when it gives the programs a code;
// Enter and the space bar on one of the page's buttons are the button's,
// and the keys that move the volume slider are the slider's while it has
// the focus.
const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
function onKeyDown(ev) {
  if (ev.target && ev.target.closest && ev.target.closest('#bar button') && (ev.key === 'Enter' || ev.key === ' ')) return;
  if (ev.target === volumeEl && SLIDER_KEYS.has(ev.key)) return;
  const codes = TonarelloKeys.codes(ev);
  if (codes === null) return;
  if (startWaiter) {
    ev.preventDefault();
    answerStart(ev.timeStamp);
    return;
  }
  if (state !== 'running') return;
  ev.preventDefault();
  giveCodes(codes, ev.timeStamp);
}

function giveCodes(codes, atMs) {
  // The key that brings the sound back is nobody's.
  if (wakeAudio()) return;
  for (const code of codes) keyQueue.push({ code, atMs });
  if (keyWaiter) {
    const wake = keyWaiter;
    keyWaiter = null;
    wake(takeKey());
  }
}

// The next code and when its key arrived on the page clock, as {code, atMs}.
function takeKey() {
  return keyQueue.shift();
}

function nextKey() {
  if (keyQueue.length) return Promise.resolve(takeKey());
  return new Promise((resolve) => {
    keyWaiter = resolve;
  });
}

// The note keys as the scale chart shows them, column by column, with the
// note each sounds; then the menu's keys.
const NOTE_COLUMNS = [
  [['A', 'b'], ['S', 'c'], ['D', 'd'], ['F', 'e'], ['J', 'f'], ['K', 'g'], ['l', 'a'], [';', 'b']],
  [['Q', 'c'], ['W', 'd'], ['E', 'e'], ['R', 'f'], ['U', 'g'], ['I', 'a'], ['O', 'b'], ['P', 'c']],
  [['Z', 'a#'], ['X', 'c#'], ['C', 'd#'], ['M', 'f#'], [',', 'g#'], ['.', 'a#']],
  [['1', 'c#'], ['2', 'd#'], ['5', 'f#'], ['7', 'g#'], ['8', 'a#'], ['[', 'c#']],
];

function makePad() {
  const key = (label, codes, note, place) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.tabIndex = -1;
    b.dataset.codes = codes.join(' ');
    b.textContent = label;
    if (note) {
      const n = document.createElement('small');
      n.textContent = ` ${note}`;
      b.appendChild(n);
    }
    if (place) b.style.gridArea = place;
    return b;
  };
  const digits = document.createElement('div');
  digits.className = 'digits';
  for (let d = 1; d <= 9; ++d) digits.appendChild(key(String(d), [48 + d]));
  pad.appendChild(digits);
  NOTE_COLUMNS.forEach((column, c) => column.forEach(([label, note], r) => {
    pad.appendChild(key(label, [label.toLowerCase().charCodeAt(0)], note, `${r + 2} / ${c + 1}`));
  }));
  pad.appendChild(key('Enter', [13], null, '8 / 3 / 9 / 5'));
  pad.appendChild(key('Esc', [27], null, '9 / 3 / 10 / 5'));
  pad.style.gridTemplateRows = 'repeat(9, 1fr)';
  // Each finger's touch is a key of its own, in the order they land.
  pad.addEventListener('pointerdown', (ev) => {
    const b = ev.target.closest('button');
    ev.preventDefault();
    if (!b) return;
    b.classList.add('on');
    setTimeout(() => b.classList.remove('on'), 120);
    const codes = b.dataset.codes.split(' ').map(Number);
    if (startWaiter) answerStart(ev.timeStamp);
    else if (state === 'running') giveCodes(codes, ev.timeStamp);
  });
  // A tap on the screen is any key.
  display.addEventListener('pointerdown', (ev) => {
    if (ev.pointerType !== 'touch' || state !== 'running' || startWaiter) return;
    ev.preventDefault();
    giveCodes([32], ev.timeStamp);
  });
}

function showPad() {
  if (!pad.hidden) return;
  pad.hidden = false;
  fit();
  // The page's words say tap from now on.
  if (startWaiter) drawLine(startLine());
  showFocus();
}

// A device with touch, as the on-screen keys are shown for one.
function touchDevice() {
  return !pad.hidden;
}

function setUpTouch() {
  makePad();
  if (matchMedia('(pointer: coarse)').matches || matchMedia('(any-pointer: coarse)').matches) showPad();
  window.addEventListener('touchstart', showPad, { passive: true });
}
