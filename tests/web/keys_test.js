// The web edition's key table: keyboard events (key, code, modifiers) to the
// PC codes the terminal edition's decoder gives for the same keys, and the
// keys that stay the browser's.
'use strict';

const keys = require('../../web/keys.js');

// [what, event, codes or null]
const cases = [
  ['a', { key: 'a', code: 'KeyA' }, [97]],
  ['Shift+A', { key: 'A', code: 'KeyA', shiftKey: true }, [65]],
  ['Caps Lock a', { key: 'A', code: 'KeyA' }, [65]],
  [';', { key: ';', code: 'Semicolon' }, [59]],
  ['space', { key: ' ', code: 'Space' }, [32]],
  ['e acute', { key: '\u00e9', code: 'Digit2' }, [130]],
  ['a character code page 437 lacks', { key: '\u20ac', code: 'KeyE' }, [63]],
  ['Enter', { key: 'Enter', code: 'Enter' }, [13]],
  ['keypad Enter', { key: 'Enter', code: 'NumpadEnter' }, [13]],
  ['Esc', { key: 'Escape', code: 'Escape' }, [27]],
  ['Backspace', { key: 'Backspace', code: 'Backspace' }, [8]],
  ['Ctrl+A', { key: 'a', code: 'KeyA', ctrlKey: true }, [1]],
  ['Ctrl+C', { key: 'c', code: 'KeyC', ctrlKey: true }, [3]],
  ['Ctrl+Z', { key: 'z', code: 'KeyZ', ctrlKey: true }, [26]],
  ['Ctrl+2', { key: '2', code: 'Digit2', ctrlKey: true }, [0, 3]],
  ['Up', { key: 'ArrowUp', code: 'ArrowUp' }, [0, 72]],
  ['Down', { key: 'ArrowDown', code: 'ArrowDown' }, [0, 80]],
  ['Left', { key: 'ArrowLeft', code: 'ArrowLeft' }, [0, 75]],
  ['Right', { key: 'ArrowRight', code: 'ArrowRight' }, [0, 77]],
  ['Shift+Up', { key: 'ArrowUp', code: 'ArrowUp', shiftKey: true }, [0, 72]],
  ['Ctrl+Left', { key: 'ArrowLeft', code: 'ArrowLeft', ctrlKey: true }, [0, 115]],
  ['Alt+Down', { key: 'ArrowDown', code: 'ArrowDown', altKey: true }, [0, 160]],
  ['Home', { key: 'Home', code: 'Home' }, [0, 71]],
  ['End', { key: 'End', code: 'End' }, [0, 79]],
  ['PgUp', { key: 'PageUp', code: 'PageUp' }, [0, 73]],
  ['PgDn', { key: 'PageDown', code: 'PageDown' }, [0, 81]],
  ['Ins', { key: 'Insert', code: 'Insert' }, [0, 82]],
  ['Del', { key: 'Delete', code: 'Delete' }, [0, 83]],
  ['Ctrl+PgUp', { key: 'PageUp', code: 'PageUp', ctrlKey: true }, [0, 132]],
  ['F1', { key: 'F1', code: 'F1' }, [0, 59]],
  ['F4', { key: 'F4', code: 'F4' }, [0, 62]],
  ['F6', { key: 'F6', code: 'F6' }, [0, 64]],
  ['F10', { key: 'F10', code: 'F10' }, [0, 68]],
  ['Shift+F1', { key: 'F1', code: 'F1', shiftKey: true }, [0, 84]],
  ['Ctrl+F10', { key: 'F10', code: 'F10', ctrlKey: true }, [0, 103]],
  ['Alt+F2', { key: 'F2', code: 'F2', altKey: true }, [0, 105]],
  ['Alt+N', { key: 'n', code: 'KeyN', altKey: true }, [0, 49]],
  ['Alt+Shift+N', { key: 'N', code: 'KeyN', altKey: true, shiftKey: true }, [0, 49]],
  // macOS's Option composes: the key's place tells which key it is.
  ['Option+A on macOS', { key: '\u00e5', code: 'KeyA', altKey: true }, [0, 30]],
  ['Alt+1', { key: '1', code: 'Digit1', altKey: true }, [0, 120]],
  ['Alt+Enter', { key: 'Enter', code: 'Enter', altKey: true }, [0, 28]],
  ['AltGr+Q on a German layout', { key: '@', code: 'KeyQ', ctrlKey: true, altKey: true }, [64]],
  ['Ctrl+Alt+Q', { key: 'q', code: 'KeyQ', ctrlKey: true, altKey: true }, null],
  ['AltGr+2 on a Polish layout', { key: '@', code: 'Digit2', ctrlKey: true, altKey: true }, [64]],
  // The browser's own.
  ['F5', { key: 'F5', code: 'F5' }, null],
  ['F11', { key: 'F11', code: 'F11' }, null],
  ['F12', { key: 'F12', code: 'F12' }, null],
  ['Ctrl+F5', { key: 'F5', code: 'F5', ctrlKey: true }, null],
  ['Ctrl+W', { key: 'w', code: 'KeyW', ctrlKey: true }, null],
  ['Ctrl+T', { key: 't', code: 'KeyT', ctrlKey: true }, null],
  ['Ctrl+L', { key: 'l', code: 'KeyL', ctrlKey: true }, null],
  ['Ctrl+Shift+I', { key: 'I', code: 'KeyI', ctrlKey: true, shiftKey: true }, null],
  ['Tab', { key: 'Tab', code: 'Tab' }, null],
  ['Shift+Tab', { key: 'Tab', code: 'Tab', shiftKey: true }, null],
  ['Ctrl+R', { key: 'r', code: 'KeyR', ctrlKey: true }, null],
  ['Ctrl+F', { key: 'f', code: 'KeyF', ctrlKey: true }, null],
  ['Ctrl+P', { key: 'p', code: 'KeyP', ctrlKey: true }, null],
  ['Ctrl+S', { key: 's', code: 'KeyS', ctrlKey: true }, null],
  ['Ctrl+D', { key: 'd', code: 'KeyD', ctrlKey: true }, null],
  ['Ctrl+minus', { key: '-', code: 'Minus', ctrlKey: true }, null],
  ['Ctrl+plus', { key: '+', code: 'Equal', ctrlKey: true, shiftKey: true }, null],
  ['Ctrl+=', { key: '=', code: 'Equal', ctrlKey: true }, null],
  ['Ctrl+0', { key: '0', code: 'Digit0', ctrlKey: true }, null],
  ['Ctrl+keypad minus', { key: '-', code: 'NumpadSubtract', ctrlKey: true }, null],
  ['Ctrl+plus on a German layout', { key: '+', code: 'BracketRight', ctrlKey: true }, null],
  ['Alt+D', { key: 'd', code: 'KeyD', altKey: true }, null],
  ['Alt+F', { key: 'f', code: 'KeyF', altKey: true }, null],
  ['Alt+Left', { key: 'ArrowLeft', code: 'ArrowLeft', altKey: true }, null],
  ['Alt+Right', { key: 'ArrowRight', code: 'ArrowRight', altKey: true }, null],
  ['Alt+Home', { key: 'Home', code: 'Home', altKey: true }, null],
  // Still the program's: Ctrl and Alt with other keys.
  ['Ctrl+E', { key: 'e', code: 'KeyE', ctrlKey: true }, [5]],
  ['Alt+E', { key: 'e', code: 'KeyE', altKey: true }, [0, 18]],
  ['Alt+Up', { key: 'ArrowUp', code: 'ArrowUp', altKey: true }, [0, 152]],
  ['Ctrl+Home', { key: 'Home', code: 'Home', ctrlKey: true }, [0, 119]],
  ['Command+C', { key: 'c', code: 'KeyC', metaKey: true }, null],
  // No code at all.
  ['Shift alone', { key: 'Shift', code: 'ShiftLeft', shiftKey: true }, null],
  ['a dead key', { key: 'Dead', code: 'BracketLeft' }, null],
];

let failed = 0;
for (const [what, event, want] of cases) {
  const got = keys.codes(event);
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    console.log(`FAIL key ${what}: ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
    ++failed;
  }
}

// The screen's text copy: code page 437 beyond ASCII, blanks for controls.
const glyphs = [[65, 'A'], [32, ' '], [130, '\u00e9'], [201, '\u2554'], [0, ' '], [7, ' ']];
for (const [code, want] of glyphs) {
  if (keys.glyph(code) !== want) {
    console.log(`FAIL glyph ${code}: '${keys.glyph(code)}', want '${want}'`);
    ++failed;
  }
}
console.log(`keys: ${cases.length + glyphs.length - failed} of ${cases.length + glyphs.length} passed`);
process.exit(failed ? 1 : 0);
