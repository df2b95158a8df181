// Keyboard events to the PC key codes the programs read, the same codes the
// terminal edition's key decoder gives: characters with their case (code
// page 437 beyond ASCII), Enter 13, Esc 27, Backspace 8, Tab 9, Ctrl+letter
// 1-26, and keys without a character code as 0 then their extended code.
// Alt chords are read from event.code, the key's place on the keyboard,
// because macOS's Option composes a character out of them.
//
// Pure: codes(event) looks only at key, code and the modifier flags, and
// returns the codes, or null for a key that stays the browser's (Tab, F5,
// F11, F12; Ctrl with W, T, L, R, F, P, S, D, plus, minus and 0; Alt with D,
// F, Left, Right and Home; anything with the Command or Windows key) or that
// gives no code (a lone modifier, a dead key). The page takes a key, and
// keeps the browser from acting on it, only when this gives codes.
'use strict';

const TonarelloKeys = (() => {
  // Code page 437's upper half, code 128 + i.
  const cp437Upper =
    '\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5' +
    '\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7\u0192' +
    '\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB' +
    '\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510' +
    '\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567' +
    '\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580' +
    '\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229' +
    '\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0\u00A0';

  // A key with no character code: its extended code plain, with Shift, with
  // Ctrl and with Alt (0: the PC has none for that chord, the plain one is
  // given). Shift with the cursor keys gives the plain code, as on a PC.
  const extended = {
    ArrowUp: [72, 72, 141, 152],
    ArrowDown: [80, 80, 145, 160],
    ArrowRight: [77, 77, 116, 157],
    ArrowLeft: [75, 75, 115, 155],
    Home: [71, 71, 119, 151],
    End: [79, 79, 117, 159],
    PageUp: [73, 73, 132, 153],
    PageDown: [81, 81, 118, 161],
    Insert: [82, 82, 146, 162],
    Delete: [83, 83, 147, 163],
    Clear: [76, 76, 0, 0], // the keypad's 5 without Num Lock
    F1: [59, 84, 94, 104],
    F2: [60, 85, 95, 105],
    F3: [61, 86, 96, 106],
    F4: [62, 87, 97, 107],
    F6: [64, 89, 99, 109],
    F7: [65, 90, 100, 110],
    F8: [66, 91, 101, 111],
    F9: [67, 92, 102, 112],
    F10: [68, 93, 103, 113],
  };

  // Alt with a key that has a character: 0 and the key's scan code, by the
  // key's place.
  const altScanCodes = {
    KeyQ: 16, KeyW: 17, KeyE: 18, KeyR: 19, KeyT: 20, KeyY: 21, KeyU: 22, KeyI: 23, KeyO: 24,
    KeyP: 25, KeyA: 30, KeyS: 31, KeyD: 32, KeyF: 33, KeyG: 34, KeyH: 35, KeyJ: 36, KeyK: 37,
    KeyL: 38, KeyZ: 44, KeyX: 45, KeyC: 46, KeyV: 47, KeyB: 48, KeyN: 49, KeyM: 50,
    Digit1: 120, Digit2: 121, Digit3: 122, Digit4: 123, Digit5: 124, Digit6: 125, Digit7: 126,
    Digit8: 127, Digit9: 128, Digit0: 129, Minus: 130, Equal: 131, BracketLeft: 26,
    BracketRight: 27, Semicolon: 39, Quote: 40, Backquote: 41, Backslash: 43, Comma: 51,
    Period: 52, Slash: 53, Backspace: 14, Enter: 28, NumpadEnter: 28, Tab: 165,
  };

  // The browser's own, whatever else is held: moving the focus, reloading,
  // full screen, the developer tools.
  const browserKeys = new Set(['Tab', 'F5', 'F11', 'F12']);
  // Ctrl with these the browser keeps: closing the tab, a new tab, the
  // address bar, reload, find, print, save, bookmark, and the zoom.
  const browserCtrlCodes = new Set(['KeyW', 'KeyT', 'KeyL', 'KeyR', 'KeyF', 'KeyP', 'KeyS', 'KeyD',
    'Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0']);
  const browserCtrlKeys = new Set(['+', '-', '=', '0']);
  // Alt with these: the address bar, the browser's menu, back, forward, home.
  const browserAltCodes = new Set(['KeyD', 'KeyF']);
  const browserAltKeys = new Set(['ArrowLeft', 'ArrowRight', 'Home']);

  function charCode(key) {
    if (key.length === 0 || [...key].length !== 1) return -1;
    const c = key.codePointAt(0);
    if (c >= 0x20 && c <= 0x7e) return c;
    const i = cp437Upper.indexOf(key);
    return i >= 0 ? 128 + i : '?'.charCodeAt(0);
  }

  function codes(ev) {
    const key = ev.key || '';
    const code = ev.code || '';
    if (ev.metaKey || browserKeys.has(key)) return null;
    if (ev.ctrlKey && !ev.altKey && (browserCtrlCodes.has(code) || browserCtrlKeys.has(key))) return null;
    if (ev.altKey && !ev.ctrlKey && (browserAltCodes.has(code) || browserAltKeys.has(key))) return null;
    const ext = extended[key];
    if (ext) {
      const chord = ev.altKey ? 3 : ev.ctrlKey ? 2 : ev.shiftKey ? 1 : 0;
      return [0, ext[chord] || ext[0]];
    }
    // AltGr arrives as Ctrl+Alt with the character it makes: a character,
    // unless it is only the letter of the key held.
    const letter = /^Key([A-Z])$/.exec(code);
    const altGr = ev.ctrlKey && ev.altKey && charCode(key) >= 0 &&
      !(letter && key.toUpperCase() === letter[1]);
    if (ev.altKey && !altGr) {
      if (ev.ctrlKey) return null;
      const scan = altScanCodes[code];
      return scan ? [0, scan] : null;
    }
    if (ev.ctrlKey && !altGr) {
      if (ev.shiftKey) return null;
      if (letter) return [letter[1].charCodeAt(0) - 64];
      if (code === 'Digit2') return [0, 3];
      if (code === 'BracketLeft') return [27];
      if (code === 'Backslash') return [28];
      if (code === 'BracketRight') return [29];
      if (code === 'Digit6') return [30];
      if (key === 'Enter') return [10];
      if (key === 'Backspace') return [127];
      return null;
    }
    switch (key) {
      case 'Enter':
        return [13];
      case 'Escape':
        return [27];
      case 'Backspace':
        return [8];
    }
    const c = charCode(key);
    return c >= 0 ? [c] : null;
  }

  // The text a code shows on the screen, for the page's text copy.
  function glyph(code) {
    if (code >= 128) return cp437Upper[code - 128];
    if (code < 32 || code === 127) return ' ';
    return String.fromCharCode(code);
  }

  return { codes, glyph };
})();

if (typeof module !== 'undefined') module.exports = TonarelloKeys;
