// The page's calls of page.h, linked into every program's module. Each
// forwards to the page's host (hostPorts in web/programs.js), given to the
// module as Module.host when the page creates it; the calls that wait
// return a promise the module sleeps on (ASYNCIFY).
mergeInto(LibraryManager.library, {
  web_screen_take: function (cells, cursor) {
    Module['host'].screenTake(HEAPU8.subarray(cells, cells + 80 * 25 * 3), HEAP32, cursor >> 2);
  },
  web_screen_give: function (cells, cursor) {
    Module['host'].screenGive(HEAPU8.subarray(cells, cells + 80 * 25 * 3), HEAP32, cursor >> 2);
  },
  web_key_next__deps: ['$Asyncify'],
  web_key_next: function (arrivalMs) {
    return Asyncify.handleAsync(function () {
      return Module['host'].nextKey().then(function (key) {
        HEAPF64[arrivalMs >> 3] = key.atMs;
        return key.code;
      });
    });
  },
  web_clock_virtual: function () {
    return Module['host'].virtualClock ? 1 : 0;
  },
  web_virtual_ms: function () {
    return Module['host'].virtualMs;
  },
  web_virtual_set: function (ms) {
    Module['host'].virtualMs = ms;
  },
  web_origin_ms: function () {
    return Module['host'].originMs;
  },
  web_sleep_until__deps: ['$Asyncify'],
  web_sleep_until: function (deadline) {
    return Asyncify.handleAsync(function () {
      return Module['host'].sleepUntil(deadline);
    });
  },
  web_speaker: function (at, divisor, freq, keyed) {
    Module['host'].speaker(at, divisor >>> 0, freq >>> 0, keyed !== 0);
  },
  web_speaker_freq: function () {
    return Module['host'].speakerFreq;
  },
  web_spawn__deps: ['$Asyncify'],
  web_spawn: function (name) {
    var file = UTF8ToString(name);
    return Asyncify.handleAsync(function () {
      return Module['host'].spawn(file);
    });
  },
  web_program_name: function (buf, size) {
    stringToUTF8(Module['programName'], buf, size);
  },
  web_is_top: function () {
    return Module['isTop'] ? 1 : 0;
  },
  web_trace: function (line) {
    Module['host'].trace(UTF8ToString(line));
  },
});
