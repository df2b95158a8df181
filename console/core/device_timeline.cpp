#include "device_timeline.h"

#include <algorithm>
#include <cmath>

namespace tonarello {
namespace {

int64_t samples_to_ns(const device_timeline& t, double samples) {
  return static_cast<int64_t>(samples * 1e9 / t.rate_hz);
}

// When the callback that renders sample `pos` is expected; the changes it
// places were asked for lead_ns before.
int64_t expected_ns(const device_timeline& t, int64_t pos) {
  return t.base_ns + samples_to_ns(t, static_cast<double>(pos - t.base_samples));
}

// Renders count samples of a synthesiser. The stream that starts after a
// resume starts with the cone at rest: nothing it rang with for the old
// stream is heard in the new one.
void render_synth(const device_timeline& t, synth_state& synth, int16_t* out, size_t count) {
  const int64_t from = synth_rendered(synth);
  const int64_t end = from + static_cast<int64_t>(count);
  if (from <= t.held_until && t.held_until < end) {
    const size_t before = static_cast<size_t>(t.held_until - from);
    synth_render(synth, out, before);
    synth_rest_cone(synth);
    out += before;
    count -= before;
  }
  synth_render(synth, out, count);
}

// Renders a synthesiser on to sample `to`, the samples not kept.
void render_to(const device_timeline& t, synth_state& synth, int64_t to) {
  int16_t scratch[256];
  for (int64_t n = to - synth_rendered(synth); n > 0; n = to - synth_rendered(synth))
    render_synth(t, synth, scratch, static_cast<size_t>(std::min<int64_t>(n, 256)));
}

// Silences what out holds of the samples drawn before a resume; out starts
// at sample `from`.
void silence_held(const device_timeline& t, int16_t* out, int64_t from, size_t count) {
  if (from >= t.held_until) return;
  std::fill(out, out + std::min<int64_t>(static_cast<int64_t>(count), t.held_until - from),
            int16_t{0});
}

// Renders the next samples; in rewrite mode the committed synthesiser
// follows, rewrite_samples behind.
void render(device_timeline& t, int16_t* out, size_t count) {
  const int64_t from = synth_rendered(t.synth);
  render_synth(t, t.synth, out, count);
  silence_held(t, out, from, count);
  if (t.rewrite_samples != 0)
    render_to(t, t.committed, synth_rendered(t.synth) - t.rewrite_samples);
}

// Places a change on the synthesiser that renders next, and in rewrite mode
// on the committed one too, which renders what is taken back.
void place(device_timeline& t, double pos, uint32_t divisor) {
  synth_change(t.synth, pos, divisor);
  if (t.rewrite_samples != 0) synth_change(t.committed, pos, divisor);
}

void anchor(device_timeline& t, change_queue& q, int64_t now_ns) {
  t.anchored = true;
  // The first sample a change may still reach, a little beyond the step's
  // reach so that rounding never clips an edge.
  t.base_samples = synth_rendered(t.synth) + synth_lookahead + 1;
  // Heard reach_ns after its score time: the first sample of this fill is
  // heard hold_ns after it, and the base that much later.
  if (t.rewrite_samples != 0) {
    t.lead_ns = t.reach_ns - t.hold_ns -
                samples_to_ns(t, static_cast<double>(t.base_samples - synth_rendered(t.synth)));
    t.lead_goal_ns = t.lead_ns;
  }
  t.base_ns = now_ns;
  // A change made before the device ran (it was still opening) is not
  // clipped: the stream starts with it, and what follows keeps its spacing.
  speaker_event first;
  if (!t.on_clock && queue_peek(q, first) && !first.keyed && first.at_ns + t.lead_ns < t.base_ns)
    t.base_ns = first.at_ns + t.lead_ns;
  t.on_clock = false;
  t.settle_until_ns = now_ns + timeline_settle_ns;
  t.reference_lag_ns = now_ns - expected_ns(t, synth_rendered(t.synth));
  t.window_min_lag_ns = INT64_MAX;
  t.window_count = 0;
}

// Follows the device's true position from the callbacks' lateness.
void follow(device_timeline& t, int64_t now_ns) {
  const int64_t lag = now_ns - expected_ns(t, synth_rendered(t.synth));
  if (now_ns < t.settle_until_ns) {
    t.reference_lag_ns = std::min(t.reference_lag_ns, lag);
    return;
  }
  if (t.tight && t.settle_until_ns != 0 && t.rewrite_samples == 0) {
    // A change made just after a callback falls one period later, plus the
    // step's reach and a millisecond for the producer, plus whatever the
    // device's callbacks run ahead of the mapping (a late callback is late
    // against the mapping by as much as it is late itself, which cancels).
    const int64_t lead_ns = samples_to_ns(t, static_cast<double>(t.frames) + synth_lookahead) +
                            1000000 - std::min<int64_t>(0, t.reference_lag_ns);
    // Not cut at once: the tone or break sounding then would be shorter
    // by the whole cut, a callback or more.
    if (lead_ns < t.lead_goal_ns) t.lead_goal_ns = lead_ns;
  }
  t.settle_until_ns = 0;
  t.window_min_lag_ns = std::min(t.window_min_lag_ns, lag);
  if (++t.window_count < t.window_length) return;
  const int64_t moved = t.window_min_lag_ns - t.reference_lag_ns;
  if (moved > t.tolerance_ns || moved < -t.tolerance_ns) {
    // Every later sample sounds `moved` later than the mapping says: move
    // the mapping with it.
    t.base_ns += moved;
    t.shifted_ns += moved;
    if (moved > 0) ++t.underruns;
  } else if (t.rewrite_samples != 0 &&
             (moved > timeline_drift_deadband_ns || moved < -timeline_drift_deadband_ns)) {
    // Written back, the lateness is the server's own position, not when it
    // happened to ask: one that drifts from the clock (a sink that plays a
    // little faster or slower) is followed, a little a window, so that a
    // key's tone comes as soon after it at the end of a long session as at
    // its start, and no tone nor break changes by more than the step.
    const int64_t step = std::clamp(moved, -timeline_drift_step_ns, timeline_drift_step_ns);
    t.base_ns += step;
    t.shifted_ns += step;
  }
  t.window_min_lag_ns = INT64_MAX;
  t.window_count = 0;
}

}  // namespace

void timeline_init(device_timeline& t, float amplitude, uint32_t rate_hz, speaker_model speaker) {
  synth_reset(t.synth, amplitude, rate_hz, speaker);
  t.rate_hz = t.synth.rate_hz;
  t.anchored = false;
}

void timeline_open(device_timeline& t, uint32_t frames, bool tight, int64_t server_buffer_ns) {
  t.frames = frames;
  const int64_t callback_ns = samples_to_ns(t, frames);
  t.hold_ns = std::max(server_buffer_ns, callback_ns) + callback_ns;
  t.tight = tight;
  t.anchored = false;
  t.priming_ns = 0;
  // A change made just after a callback must still fall after everything
  // the next one renders: a whole callback of samples, another for the
  // burst in which a device fills its buffer as it starts (its callbacks
  // then run ahead of the mapping), the step's reach, and a millisecond for
  // the producer's own lateness.
  t.lead_ns = samples_to_ns(t, 2.0 * frames + synth_lookahead) + 1000000;
  t.lead_goal_ns = t.lead_ns;
  // Never fewer than eight callbacks to a window.
  const int64_t period_ns = std::max<int64_t>(1, samples_to_ns(t, frames));
  t.window_length = static_cast<int>(std::max<int64_t>(8, timeline_window_ns / period_ns));
  t.tolerance_ns = timeline_tolerance_ns + (tight ? 0 : 2 * period_ns);
  t.rewrite_samples = 0;
}

void timeline_rewrite_open(device_timeline& t, int64_t rewritable_samples, int64_t reach_ns) {
  t.rewrite_samples = std::max<int64_t>(1, rewritable_samples);
  t.reach_ns = reach_ns;
  t.late_at_ns = INT64_MIN / 2;
  t.late_samples = 0;
  // Nothing given before now is taken back.
  t.committed = t.synth;
}

void timeline_resume(device_timeline& t) {
  // Until the stream plays, it plays nothing of what it held: silent from
  // the first sample a change may still reach, and nothing of the samples
  // that change's edge reaches back over (the tone sounding as the server
  // went away, or one about to begin) is given either.
  place(t, 0, 0);
  t.held_until = synth_rendered(t.synth) + int64_t{2} * synth_lookahead + 1;
  t.on_clock = true;
}

namespace {

// Where score time at_ns lies on the stream, in samples.
double timeline_position(const device_timeline& t, int64_t at_ns) {
  return static_cast<double>(t.base_samples) +
         static_cast<double>(at_ns + t.lead_ns - t.base_ns) * t.rate_hz / 1e9;
}

// A change that answers a key and would be heard late, before `earliest`
// (the first sample it can still reach), by no more than
// timeline_late_keys_ns: the lead grows so that it falls `margin` samples
// after it, and the changes after it keep their spacing. Returns its
// position.
double place_late_key(device_timeline& t, const speaker_event& e, uint32_t last_divisor, double pos,
                      double earliest, double margin = 0) {
  if (!e.keyed || pos >= earliest || e.divisor == last_divisor || e.divisor > 65536) return pos;
  const int64_t late_ns = samples_to_ns(t, earliest + margin - pos) + 1;
  if (late_ns > timeline_late_keys_ns) return pos;
  t.lead_ns += late_ns;
  return timeline_position(t, e.at_ns);
}

// The lead returns to its goal as count samples are rendered, only while
// the speaker is silent and nothing placed turns it on: the next change
// comes that much sooner, which shortens a rest or a break, never a tone.
void return_lead(device_timeline& t, size_t count) {
  if (t.lead_ns <= t.lead_goal_ns || t.synth.divisor != 0 || t.synth.last_divisor != 0 ||
      synth_pending(t.synth) != 0)
    return;
  const auto step_ns =
      static_cast<int64_t>(static_cast<double>(samples_to_ns(t, count)) * timeline_lead_return) + 1;
  t.lead_ns = std::max(t.lead_goal_ns, t.lead_ns - step_ns);
}

}  // namespace

void timeline_fill(device_timeline& t, change_queue& q, int16_t* out, size_t count,
                   int64_t now_ns) {
  if (!t.anchored) {
    const int64_t flowing_ns = 2 * samples_to_ns(t, t.frames) + 2000000;
    if (t.priming_ns == 0 || now_ns - t.priming_ns > flowing_ns) {
      // Not yet known to play: what is asked for waits.
      t.priming_ns = now_ns;
      render(t, out, count);
      return;
    }
    anchor(t, q, now_ns);
  } else if (t.synth.divisor == 0 && synth_pending(t.synth) == 0 && queue_empty(q) &&
             static_cast<double>(synth_rendered(t.synth)) >
                 t.last_change_pos + static_cast<double>(timeline_rest_ns) * t.rate_hz / 1e9) {
    // A long rest: the next change anchors the mapping afresh.
    t.priming_ns = now_ns;
    t.anchored = false;
    render(t, out, count);
    return;
  } else {
    follow(t, now_ns);
  }
  const int64_t rendered = synth_rendered(t.synth);
  const double horizon =
      static_cast<double>(rendered + static_cast<int64_t>(count) + synth_lookahead);
  return_lead(t, count);
  speaker_event e;
  while (queue_peek(q, e)) {
    double pos = timeline_position(t, e.at_ns);
    if (pos >= horizon) break;
    // In rewrite mode, one that falls on samples already given is taken
    // back (timeline_take_back), not clipped to the end of what was given.
    if (t.rewrite_samples != 0 && pos < static_cast<double>(rendered + synth_lookahead)) break;
    pos = place_late_key(t, e, t.synth.last_divisor, pos,
                         static_cast<double>(rendered + synth_lookahead));
    place(t, pos, e.divisor);
    t.last_change_pos = std::max(pos, static_cast<double>(rendered + synth_lookahead));
    queue_pop(q);
  }
  render(t, out, count);
  // The first of these samples, asked for at expected - lead, is heard once
  // the device has played what it already holds.
  t.heard_lag_ns = now_ns + t.hold_ns - (expected_ns(t, rendered) - t.lead_ns);
}

void timeline_fill_timed(device_timeline& t, change_queue& q, int16_t* out, size_t count,
                         int64_t now_ns, int64_t latency_ns) {
  if (t.anchored && t.settle_until_ns != 0)
    t.frames = std::max<uint32_t>(t.frames, static_cast<uint32_t>(count));
  if (t.anchored && t.settle_until_ns == 0 && t.tight && t.rewrite_samples == 0) {
    // A graph whose cycle changed length for good (another stream on it
    // asked for another, or left): the mapping and the lead it settled on
    // no longer fit, and the device settles again at the new length. A
    // longer fill now and then (a server catching up) is no new cycle.
    const bool other = 2 * count > 3 * static_cast<size_t>(t.frames) ||
                       3 * count < 2 * static_cast<size_t>(t.frames);
    t.other_cycles = other ? t.other_cycles + 1 : 0;
    if (t.other_cycles >= timeline_new_cycle_fills) {
      t.other_cycles = 0;
      timeline_open(t, static_cast<uint32_t>(count), true);
    }
  }
  if (latency_ns < 0) {
    if (!t.anchored) {
      // Not yet playing: silence, and the device is not taken to flow.
      t.priming_ns = 0;
      render(t, out, count);
      return;
    }
    // The position went unknown for a while: the callback's own timing.
    timeline_fill(t, q, out, count, now_ns);
    return;
  }
  if (!t.anchored) {
    t.hold_ns = latency_ns;
    // The position is the server's, not a guess from when it asked: no
    // allowance for requests that come late, and a quarter second (at
    // least two fills) to see a gap in.
    t.tolerance_ns = timeline_tolerance_ns;
    const int64_t period_ns = std::max<int64_t>(1, samples_to_ns(t, t.frames));
    t.window_length = static_cast<int>(std::max<int64_t>(2, timeline_window_ns / period_ns));
    timeline_fill(t, q, out, count, now_ns);
    return;
  }
  timeline_fill(t, q, out, count, now_ns + latency_ns - t.hold_ns);
}

size_t timeline_take_back(device_timeline& t, change_queue& q, int16_t* out, size_t capacity,
                          int64_t open_from) {
  if (t.rewrite_samples == 0 || !t.anchored) return 0;
  const int64_t given = synth_rendered(t.synth);
  // A change at or beyond this touches nothing given: the next fill places it.
  const double beyond = static_cast<double>(given + synth_lookahead);
  const double earliest = static_cast<double>(
      std::max(synth_rendered(t.committed), std::min(open_from, given)) + synth_lookahead);
  double first = HUGE_VAL;
  speaker_event e;
  while (queue_peek(q, e)) {
    double pos = timeline_position(t, e.at_ns);
    if (pos >= beyond) break;
    // A change that follows the one before closely keeps its distance from
    // it (a key's break stays whole), even when that one was heard late.
    // A key's change the server has played, or is about to, moves the
    // lead and keeps its spacing to what follows.
    // Where the lead moves anyway, it moves a little further than the
    // estimate of what the server has played: a write on a busy machine
    // may reach it later than the estimate allows for.
    pos = place_late_key(t, e, t.committed.last_divisor, pos, earliest,
                         static_cast<double>(timeline_late_margin_ns) * t.rate_hz / 1e9);
    const double nominal = pos;
    if (e.at_ns - t.late_at_ns < timeline_keep_spacing_ns) pos += t.late_samples;
    // One the server has played, or is about to, is heard late.
    pos = std::max(pos, earliest);
    // A change to what already sounds changes nothing, and is never late.
    const bool changes = e.divisor != t.committed.last_divisor && e.divisor <= 65536;
    if (changes && pos > nominal) {
      t.late_samples = pos - nominal;
      t.late_at_ns = e.at_ns;
    }
    if (changes) first = std::min(first, pos);
    synth_change(t.committed, pos, e.divisor);
    t.last_change_pos = std::max(t.last_change_pos, pos);
    queue_pop(q);
  }
  if (first == HUGE_VAL) return 0;
  // The first sample the change's edge touches, and never more than out holds.
  int64_t from = static_cast<int64_t>(std::floor(first)) - synth_lookahead;
  from = std::max({from, synth_rendered(t.committed), given - static_cast<int64_t>(capacity)});
  if (from >= given) return 0;
  t.synth = t.committed;
  render_to(t, t.synth, from);
  const size_t count = static_cast<size_t>(given - from);
  render_synth(t, t.synth, out, count);
  silence_held(t, out, from, count);
  return count;
}

bool timeline_played_out(const device_timeline& t) {
  return static_cast<double>(synth_rendered(t.synth)) >
         t.last_change_pos + 2 * synth_lookahead + t.frames;
}

}  // namespace tonarello
