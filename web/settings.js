// The listener's settings, kept across visits in the browser's storage: one
// line each below, its name and its value on a first visit. A value stored
// by another build that is not of its default's type is left for the
// default; storage the browser refuses (a private window, a page opened from
// a file) keeps the settings for this visit only.
'use strict';

const SETTING_DEFAULTS = {
  muted: false,
  volume: 100,
};
const SETTINGS_KEY = 'tonarello.settings';

const settings = (() => {
  let stored = {};
  try {
    stored = JSON.parse(localStorage.getItem(SETTINGS_KEY)) || {};
  } catch (e) {
    stored = {};
  }
  const out = {};
  for (const [name, value] of Object.entries(SETTING_DEFAULTS)) {
    out[name] = typeof stored[name] === typeof value ? stored[name] : value;
  }
  return out;
})();

function keepSetting(name, value) {
  settings[name] = value;
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch (e) {
    // Kept for this visit only.
  }
}
