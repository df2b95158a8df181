// What a screen reader is told. The screen's whole text stays in the
// screen element, silent, for reading at will; the live region (#said)
// says only what changed for a listener: a new screen's title, or the words
// a program has just written (a prompt). The notices speak for themselves
// (their own roles).
'use strict';

const saidEl = document.getElementById('said');
// The most one announcement says: a prompt's worth.
const PROMPT_CHARS = 200;
// A frame that writes this many rows anew is a new screen.
const NEW_SCREEN_ROWS = 4;
// How far the text may have scrolled up since the last frame.
const SCROLL_ROWS = 3;
// The announcements kept in the region: the latest few, as a log.
const SAID_KEPT = 4;
// The rows of the text last shown, as a listener has had it.
let spokenRows = [];

// Told once, as a line of its own: the same words said again are said again.
function announce(text) {
  const words = text.replace(/\s+/g, ' ').trim();
  if (!words) return;
  const line = document.createElement('p');
  line.textContent = words.length > PROMPT_CHARS ? `${words.slice(0, PROMPT_CHARS - 1)}\u2026` : words;
  saidEl.appendChild(line);
  while (saidEl.childNodes.length > SAID_KEPT) saidEl.firstChild.remove();
}

// What a frame of rows says that the one before did not. A row that reads
// as a row before it did, here or up to SCROLL_ROWS lower (the text
// scrolled up), says what was added to it; a row with text that reads as
// none of them is written anew. A frame with NEW_SCREEN_ROWS rows written
// anew is a new screen, which says its first two lines (its title, and what
// stands under it or a prompt); any other says what was written.
function announceRows(rows) {
  const before = spokenRows;
  spokenRows = rows;
  const written = [];
  let anew = 0;
  rows.forEach((row, r) => {
    if (row === before[r] || !row.trim()) return;
    const was = [];
    for (let k = 0; k <= SCROLL_ROWS; ++k) if (before[r + k] && before[r + k].trim()) was.push(before[r + k].trimEnd());
    const from = was.find((w) => row.startsWith(w));
    if (from === undefined) ++anew;
    // Words run on from a full row into the next one.
    const runsOn = written.length && written[written.length - 1].r === r - 1 && /\S$/.test(rows[r - 1]);
    written.push({ r, text: (runsOn ? '' : ' ') + (from === undefined ? row : row.slice(from.length)) });
  });
  if (anew >= NEW_SCREEN_ROWS) {
    const [title, next] = rows.map((row) => row.trim()).filter((row) => row);
    announce(next ? `${title}${/[.!?:]$/.test(title) ? '' : '.'} ${next}` : title);
    return;
  }
  announce(written.map((w) => w.text).join(''));
}

// A new run of the programs: nothing of the last one is known to a listener.
function forgetSpoken() {
  spokenRows = [];
}
