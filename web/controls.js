// The page around the screen: the notices, the word for a lost focus, and
// the help line's controls (Mute, Volume, Cone speaker, Save recording,
// MIDI, Full screen, Play again).
'use strict';

const noticeEl = document.getElementById('notice');
const soundEl = document.getElementById('sound');
const pausedEl = document.getElementById('paused');
const againEl = document.getElementById('again');
const muteEl = document.getElementById('mute');
const fullEl = document.getElementById('full');
const volumeEl = document.getElementById('volume');
const coneEl = document.getElementById('cone');
const saveEl = document.getElementById('save');
const turnEl = document.getElementById('turn');
// Characters narrower than this, on an upright phone, ask for it to be
// turned (80 columns across one are about 4.7 CSS px each).
const TURN_BELOW_CHAR_PX = 6;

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

// On an upright phone the characters are small: the page suggests turning
// it, at every fit of the screen.
function showTurn() {
  const small = CELL_W * scale < TURN_BELOW_CHAR_PX;
  turnEl.hidden = !(touchDevice() && window.innerHeight > window.innerWidth && small);
}

// Mute is a toggle with one label, pressed while the sound is off.
function setMuted(on) {
  keepSetting('muted', on);
  muteEl.setAttribute('aria-pressed', String(on));
  connectSpeaker();
}

// Volume, 0 to 100, on the speaker's level (100: the terminal edition's).
function setVolume(asked) {
  const percent = Math.min(100, Math.max(0, Math.round(asked)));
  keepSetting('volume', percent);
  volumeEl.value = String(percent);
  if (speaker.volume) speaker.volume.gain.value = volumeGain(percent);
}

// Cone speaker is a toggle too, pressed while the speaker is heard through
// the cone; a change is heard at once, and the recording changes with it.
function setSpeakerModel(name) {
  const model = name in SPEAKER_MODELS ? name : 'ideal';
  keepSetting('speaker', model);
  coneEl.setAttribute('aria-pressed', String(model === 'cone'));
  if (speaker.node) speaker.node.port.postMessage({ type: 'speaker', model: SPEAKER_MODELS[model] });
  recordSpeakerModel(model);
}

// Half way is a quarter of the level: the slider moves by what is heard
// rather than by the wave's size.
function volumeGain(percent) {
  return (percent / 100) ** 2;
}

// The session so far as the terminal edition records it, as a download.
async function saveRecording() {
  const wav = await recordingWav();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([wav], { type: 'audio/wav' }));
  link.download = 'tonarello.wav';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function setUpControls() {
  // A click leaves no focus on a button, so that the next Enter is the
  // program's.
  const button = (el, act) => el.addEventListener('click', (ev) => {
    act();
    if (ev.detail > 0) el.blur();
  });
  button(muteEl, () => setMuted(!settings.muted));
  setMuted(settings.muted);
  volumeEl.addEventListener('input', () => setVolume(Number(volumeEl.value)));
  // Let go after a drag, the slider leaves the focus to the page, as the
  // buttons do after a click.
  volumeEl.addEventListener('pointerup', () => volumeEl.blur());
  setVolume(settings.volume);
  button(coneEl, () => setSpeakerModel(settings.speaker === 'cone' ? 'ideal' : 'cone'));
  setSpeakerModel(settings.speaker);
  button(saveEl, () => saveRecording().catch((e) => console.warn('TONARELLO: no recording:', e)));
  button(midiEl, startMidi);
  setUpMidi();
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
