// What an audio device's callback does with the speaker's changes: places
// each at its score time on the device's stream and renders the samples.
//
// The stream is mapped to time by the callback's own timing (the sound
// library reports no play position): the first callback after the device
// opens anchors the mapping, and from then on each callback is expected when
// the samples it renders are due. A device that ran dry (an underrun) plays
// every later sample late by the gap, and so calls back late by it ever
// after; the mapping moves by the same amount, so that the gap shifts no
// later tone off the score. Jitter only ever makes a callback late, so the
// earliest lateness over a short window is the device's true position.
//
// Pure computation on memory it is given: no system call, no allocation, so
// it runs inside a real-time audio callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "change_queue.h"
#include "synth.h"

namespace tonarello {

struct device_timeline {
  synth_state synth = {};
  uint32_t rate_hz = sample_rate_hz;
  uint32_t frames = 0;
  // Score time at_ns sounds at sample base_samples + (at_ns + lead_ns -
  // base_ns) * rate: the mapping's anchor, sample base_samples, is rendered
  // by the callback expected at monotonic time base_ns.
  bool anchored = false;
  // The next anchoring keeps to the clock (see timeline_resume).
  bool on_clock = false;
  // The callback before the mapping was anchored: a device's first
  // callback may prime its buffer long before the device starts to play,
  // so the mapping is anchored only once two callbacks follow each other
  // closely (0: none yet).
  int64_t priming_ns = 0;
  int64_t base_ns = 0;
  int64_t base_samples = 0;
  int64_t lead_ns = 0;
  // What the lead comes back to, no faster than timeline_lead_return, when
  // it is above it (a key heard late, see timeline_late_keys_ns; the cut
  // once the device has settled): a lead cut at once would shorten the
  // tone or break that sounds as it is cut by the whole cut.
  int64_t lead_goal_ns = 0;
  // Keys are played along to: once the device has settled, the lead is cut
  // to what its measured timing needs.
  bool tight = false;
  // Lateness of the callbacks against the mapping: the reference taken
  // while the device settled, and the earliest in the current window.
  int64_t settle_until_ns = 0;
  int64_t reference_lag_ns = 0;
  int64_t window_min_lag_ns = 0;
  int64_t tolerance_ns = 0;  // set as the device opens
  int window_count = 0;
  int window_length = 0;
  // Fills in a row of another length than the device settled on.
  int other_cycles = 0;
  // What happened so far, for the curious and the tests.
  int64_t underruns = 0;
  int64_t shifted_ns = 0;
  // Samples before this were drawn before the stream went away (see
  // timeline_resume): given silent, whatever the synthesiser held for them.
  int64_t held_until = 0;
  // The position of the last change placed, for knowing when it has played.
  double last_change_pos = 0;
  // How long a sample given to the device waits before it is heard: what
  // the sound server holds ahead of it, and a callback more.
  int64_t hold_ns = 0;
  // Time the sound heard at now_ns was asked for: now_ns - heard_lag_ns.
  int64_t heard_lag_ns = 0;
  // Keys through a sound server that takes samples it holds written again
  // (rewrite_samples > 0; see timeline_rewrite_open): a change is placed
  // where it is heard reach_ns after its score time, however much the
  // server holds, and what was given from there on is rendered again.
  // committed is the synthesiser rewrite_samples behind the end of what was
  // given, with every change placed since: where that rendering starts.
  int64_t rewrite_samples = 0;
  int64_t reach_ns = 0;
  // The last change heard late: its score time, and how late (samples).
  int64_t late_at_ns = INT64_MIN / 2;
  double late_samples = 0;
  synth_state committed = {};
};

// Lateness beyond which the device is taken to have run dry (or drifted):
// above the milliseconds by which a sound server on a busy machine moves
// its requests about without the sound moving (PulseAudio's null sink: 5 ms
// in a pattern over a few callbacks, and, for a tune's large buffer, now
// and then a whole buffer or more for a while), below the gap a device that
// ran dry leaves. A tune's device allows two callbacks more than this.
constexpr int64_t timeline_tolerance_ns = 8000000;
// A change heard late (written back after the server played where it was
// due) delays the changes that follow it within this long by as much, so
// that the breaks between them keep their lengths: longer than a key's
// break, shorter than a key's tone.
constexpr int64_t timeline_keep_spacing_ns = 60000000;
// A change that answers a key and would be heard up to this late (the
// device was still opening, or a write came after its place had played) is
// heard whole instead: the lead grows by its lateness, so that it and the
// changes after it keep their spacing (the first tone after the device
// opens lasts as long as every other), and then returns to its goal at
// timeline_lead_return. One later still is clipped (it was due while the
// sound server was away).
constexpr int64_t timeline_late_keys_ns = 200000000;
// Written back over what a server holds, a key's change that is late moves
// the lead this much further than it has to (see timeline_take_back).
constexpr int64_t timeline_late_margin_ns = 3000000;
// How fast the lead returns to its goal, while the speaker is silent only
// (a tone keeps its length): 10 ms a second of silence, so that a key's
// 30 ms break comes at most 0.3 ms short while it does.
constexpr double timeline_lead_return = 0.01;
// Fills in a row of another length after which a device that plays keys
// settles afresh on it (see timeline_fill_timed).
constexpr int timeline_new_cycle_fills = 4;
// Written back over what a server holds (see timeline_rewrite_open), a
// lateness that moved by less than the tolerance but more than this is the
// server's position drifting from the clock: the mapping follows it by at
// most timeline_drift_step_ns a window.
constexpr int64_t timeline_drift_deadband_ns = 500000;
constexpr int64_t timeline_drift_step_ns = 250000;
// The window over which the earliest lateness is taken; never fewer than
// eight callbacks.
constexpr int64_t timeline_window_ns = 250000000;
// After this long in silence, with everything played, the mapping is
// anchored afresh at the next change, so that a late start of one tune
// does not delay what follows it.
constexpr int64_t timeline_rest_ns = 500000000;
// While a device starts it fills its buffer in a burst; the mapping's
// reference lateness is taken over this long.
constexpr int64_t timeline_settle_ns = 200000000;

// Makes the synthesiser (once; it carries on across reopened devices),
// heard through `speaker`.
void timeline_init(device_timeline& t, float amplitude, uint32_t rate_hz,
                   speaker_model speaker = speaker_model::ideal);

// A device has opened with callbacks of `frames` frames: the mapping is
// anchored afresh once its callbacks flow. Changes of a tune made while the
// device was opening keep their places relative to the later ones (the
// stream starts with the first); changes that answer keys are played at
// once, so that later keys keep their places on the clock.
// tight: keys are played along to (see device_timeline::tight).
// server_buffer_ns: how much the sound server holds for the device, where
// that is more than one callback (0: one callback).
void timeline_open(device_timeline& t, uint32_t frames, bool tight, int64_t server_buffer_ns = 0);

// The device plays again after it could not for a while (its sound server
// went away): what was due meanwhile is not heard late. The speaker is
// silent until the stream plays (nothing the synthesiser had drawn for the
// old stream is given to the new one, nor anything the cone still rang with);
// then the mapping is anchored on the clock, so that the changes already due
// are taken at once (the speaker as the last of them left it: the rest of a
// tone still sounding is heard) and the later ones keep their places on the
// score.
void timeline_resume(device_timeline& t);

// One callback at now_ns: takes from q every change due before the end of
// these samples, places it and renders count samples.
void timeline_fill(device_timeline& t, change_queue& q, int16_t* out, size_t count, int64_t now_ns);

// One fill for a sound server that reports its play position: latency_ns
// is how long from now_ns until the first of these samples is heard (-1:
// not known yet). The mapping is then followed on the position the server
// reports, not on when it happened to ask: a request that comes late finds
// the server holding less, which cancels. While the position is unknown the
// device only primes; the latency taken when the mapping anchors becomes
// what a sample waits between its fill and being heard (hold_ns). The
// longest fill seen while the device settles sets the callback length its
// lead allows for (the server chooses how much it asks for).
void timeline_fill_timed(device_timeline& t, change_queue& q, int16_t* out, size_t count,
                         int64_t now_ns, int64_t latency_ns);

// Keys through a sound server that lets a client write again over samples
// it holds and has not played (PulseAudio: a write that seeks back), after
// timeline_open: the server may hold as much as keeps it from running dry on
// a busy machine, and a change is still heard reach_ns after its score time.
// Changes may then be placed up to rewritable_samples behind the end of what
// was given, which must cover what the server holds; timeline_take_back
// renders those samples again.
void timeline_rewrite_open(device_timeline& t, int64_t rewritable_samples, int64_t reach_ns);

// In rewrite mode, before each fill and whenever a change is queued: places
// every queued change that falls on samples already given, and renders them
// again. Returns n, the count of samples at the end of what was given that
// changed, now in out[0, n) (0: nothing changed); capacity, the size of out,
// is at least the rewritable samples.
// open_from: the first sample the server has not yet played, with a margin
// for the time the write takes to reach it; a change before it is heard
// late, from there on.
size_t timeline_take_back(device_timeline& t, change_queue& q, int16_t* out, size_t capacity,
                          int64_t open_from);

// Whether everything placed has been rendered, with the last edge settled.
bool timeline_played_out(const device_timeline& t);

}  // namespace tonarello
