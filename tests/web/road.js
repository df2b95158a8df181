// The keys of the browser tests: each as a keyboard gives it to chromium
// (DevTools' key events), as WebDriver types it (the keys held, in order),
// and as a terminal sends it; and the road of one whole run.
'use strict';

// --- keys as a keyboard gives them, and as a terminal sends them -------------------

function keyOf(ch) {
  // A character key as the US layout has it.
  const shifted = { '{': 'BracketLeft', ':': 'Semicolon', '<': 'Comma', '@': 'Digit2' };
  const plain = { '[': 'BracketLeft', ';': 'Semicolon', ',': 'Comma', '.': 'Period', ' ': 'Space' };
  let code;
  if (/[a-z]/i.test(ch)) code = `Key${ch.toUpperCase()}`;
  else if (/[0-9]/.test(ch)) code = `Digit${ch}`;
  else code = plain[ch] || shifted[ch];
  const shift = /[A-Z]/.test(ch) || ch in shifted;
  return { event: { key: ch, code, text: ch, shift }, bytes: ch, webdriver: [ch] };
}
const K = {
  enter: { event: { key: 'Enter', code: 'Enter', text: '\r', keyCode: 13 }, bytes: '\r', webdriver: ['\uE007'] },
  esc: { event: { key: 'Escape', code: 'Escape', keyCode: 27 }, bytes: '\x1b', webdriver: ['\uE00C'] },
  ctrlC: { event: { key: 'c', code: 'KeyC', ctrl: true, keyCode: 67 }, bytes: '\x03', webdriver: ['\uE009', 'c'] },
  down: { event: { key: 'ArrowDown', code: 'ArrowDown', keyCode: 40 }, bytes: '\x1b[B', webdriver: ['\uE015'] },
  left: { event: { key: 'ArrowLeft', code: 'ArrowLeft', keyCode: 37 }, bytes: '\x1b[D', webdriver: ['\uE012'] },
  right: { event: { key: 'ArrowRight', code: 'ArrowRight', keyCode: 39 }, bytes: '\x1b[C', webdriver: ['\uE014'] },
  up: { event: { key: 'ArrowUp', code: 'ArrowUp', keyCode: 38 }, bytes: '\x1b[A', webdriver: ['\uE013'] },
  home: { event: { key: 'Home', code: 'Home', keyCode: 36 }, bytes: '\x1b[H', webdriver: ['\uE011'] },
  end: { event: { key: 'End', code: 'End', keyCode: 35 }, bytes: '\x1b[F', webdriver: ['\uE010'] },
  f1: { event: { key: 'F1', code: 'F1', keyCode: 112 }, bytes: '\x1bOP', webdriver: ['\uE031'] },
  f2: { event: { key: 'F2', code: 'F2', keyCode: 113 }, bytes: '\x1bOQ', webdriver: ['\uE032'] },
  f10: { event: { key: 'F10', code: 'F10', keyCode: 121 }, bytes: '\x1b[21~', webdriver: ['\uE03A'] },
  altN: { event: { key: 'n', code: 'KeyN', alt: true, keyCode: 78 }, bytes: '\x1bn', webdriver: ['\uE00A', 'n'] },
};
const keys = (s) => [...s].map(keyOf);

// The play-mode keys of the terminal tests, each of the 28 notes in both
// cases where it has two, keys that are no note, and keys without a
// character code.
const playKeys = [
  ...keys('ASDFJKL;QWERUIOPZXCM,.1257[8'), ...keys('asdfjkl;qweruiopzxcm'),
  keyOf('K'), ...keys('BGhNTvY03469 {:<@'), K.ctrlC, K.enter, keyOf('b'),
  K.down, K.left, K.end, K.right, K.f1, K.f10, K.up, K.home, K.f2, K.altN,
];

// The road of one run: the opening tune and the continue prompt, the menu,
// the chart and play mode, a sheet by way of the menu, and out through the
// exit screen and the closing tune.
const road = [
  [keyOf('x')], [K.enter], playKeys, [K.esc], [keyOf('5')], keys('qwe'), [K.esc], [K.esc],
];

function hex(s) {
  return Buffer.from(s, 'latin1').toString('hex');
}

module.exports = { keyOf, K, keys, playKeys, road, hex };
