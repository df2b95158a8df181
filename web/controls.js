// The page around the screen: the notices, the word for a lost focus, and
// the help line's controls (Mute, Full screen, Play again).
'use strict';

const noticeEl = document.getElementById('notice');
const soundEl = document.getElementById('sound');
const pausedEl = document.getElementById('paused');
const againEl = document.getElementById('again');
const muteEl = document.getElementById('mute');
const fullEl = document.getElementById('full');
let muted = false;

// What keeps the page from running, in words, over the screen.
function notice(html) {
  noticeEl.innerHTML = html;
  noticeEl.hidden = false;
}

// Without the keyboard's focus, keys go elsewhere: the page says so.
function showFocus() {
  const lost = (state === 'running' || state === 'start') && (document.hidden || !focused);
  pausedEl.textContent = `Keys go elsewhere: ${touchDevice() ? 'tap' : 'click'} to bring them back`;
  pausedEl.hidden = !lost;
}
let focused = true;

// Mute is a toggle with one label, pressed while the sound is off.
function setMuted(on) {
  muted = on;
  muteEl.setAttribute('aria-pressed', String(on));
  if (!speaker.node) return;
  if (on) speaker.node.disconnect();
  else speaker.node.connect(speaker.ctx.destination);
}

function setUpControls() {
  // A click leaves no focus on a button, so that the next Enter is the
  // program's.
  const button = (el, act) => el.addEventListener('click', (ev) => {
    act();
    if (ev.detail > 0) el.blur();
  });
  button(muteEl, () => setMuted(!muted));
  if (document.fullscreenEnabled) {
    button(fullEl, () => {
      if (document.fullscreenElement) document.exitFullscreen();
      else document.documentElement.requestFullscreen().catch(() => {});
    });
    // What a press would do.
    document.addEventListener('fullscreenchange', () => {
      fullEl.textContent = document.fullscreenElement ? 'Exit full screen' : 'Full screen';
    });
  } else {
    fullEl.hidden = true;
  }
  button(againEl, playAgain);
  window.addEventListener('blur', () => {
    focused = false;
    showFocus();
  });
  window.addEventListener('focus', () => {
    focused = true;
    showFocus();
  });
  document.addEventListener('visibilitychange', showFocus);
  window.addEventListener('pointerdown', () => {
    focused = true;
    showFocus();
  });
}
