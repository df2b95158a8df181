// The programs' clock on the page: where they stand in their score, the
// waits that end ahead of their deadlines, and the time that stands while
// the browser holds the sound stopped.
'use strict';

// How long before its deadline a program's wait may end. A tune reads no
// key, so its changes can be made that far ahead of their score time and
// wait at the worklet: the page may stall for this plus the lead without
// a change coming late. What the program shows and the keys it reads stay
// at the score's time (see reachScore).
const WAIT_AHEAD_MS = 500;

// scoreMs: where on the page clock the programs stand in their score, the
// deadline of the last wait, which may not have come yet; null once a key
// has been read (the program answers it at once). While the browser holds
// the sound stopped, the programs' time stands: stoppedAtMs is when it
// stopped, stoodMs how long it stood before.
const clock = { virtualMs: 0, originMs: 0, scoreMs: null, stoppedAtMs: null, stoodMs: 0 };

function stoodMs() {
  return clock.stoodMs + (clock.stoppedAtMs === null ? 0 : performance.now() - clock.stoppedAtMs);
}

// ms on the page clock, later by whatever time stands meanwhile.
function pageReaches(ms) {
  const stoodFrom = stoodMs();
  return new Promise((resolve) => {
    const check = () => {
      const left = ms + (stoodMs() - stoodFrom) - performance.now();
      if (left <= 0) resolve();
      else setTimeout(check, left);
    };
    check();
  });
}

// A wait ends WAIT_AHEAD_MS before its deadline: the score, not the
// moment the program ran, places its changes.
function sleepUntil(deadlineMs) {
  clock.scoreMs = deadlineMs;
  return pageReaches(deadlineMs - WAIT_AHEAD_MS);
}

// Before a program reads a key, starts a child or ends, the page clock
// catches up with its score: a key typed during the tune's last notes is
// read after them, as it would be at a terminal, and what follows sounds
// after the tune.
function reachScore() {
  return clock.scoreMs === null ? Promise.resolve() : pageReaches(clock.scoreMs);
}

// When a frame given now is to be shown: when the sound of the program's
// moment in its score is heard (the lead of its last change and the
// output's latency after it), or at once when the program stands at no
// wait's deadline (answering a key, starting).
function frameDueMs() {
  if (clock.scoreMs === null || virtualClock) return performance.now();
  let heardMs = 0;
  if (audioRunning()) {
    const c = speaker.ctx;
    heardMs = speaker.leadMs + ((c.outputLatency || 0) + (c.baseLatency || 0)) * 1000;
  }
  return clock.scoreMs + heardMs;
}
