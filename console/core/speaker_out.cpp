/*
 * Turns the programs' speaker calls into changes at score times and hands them to every sink in
 * the order added. A wait chain supplies those times from earlier waits and key arrivals. The last
 * divisor is remembered so that repeats are dropped, until break_chain makes it unknown.
 */
#include "speaker_out.h"

#include "synth.h"

namespace tonarello {

bool speaker_state_valid(const speaker_state& s) { return s.freq_hz <= 65535; }

// The inherited tone counts as known, so setting it again reaches no sink.
speaker_out::speaker_out(speaker_state& state)
    : state_(state), divisor_(speaker_divisor(state.freq_hz)) {}

void speaker_out::add(std::unique_ptr<speaker_sink> sink) { sinks_.push_back(std::move(sink)); }

void speaker_out::set(unsigned freq_hz, int64_t now_ns) {
  // The timer cannot divide its clock down that far; a PC ignores it too.
  if (freq_hz != 0 && freq_hz <= 18) return;
  const uint32_t divisor = speaker_divisor(freq_hz);
  state_.freq_hz = divisor ? freq_hz : 0;
  // Close frequencies can share a divisor; the state above still takes the new request, but sinks
  // hear nothing.
  if (divisor == divisor_ && divisor_known_) return;
  divisor_ = divisor;
  divisor_known_ = true;
  const int64_t at_ns = chain_.score_point(now_ns);
  for (auto& sink : sinks_) sink->change(at_ns, divisor, keyed_);
}

int64_t speaker_out::delay(unsigned duration_ms, int64_t now_ns) {
  const int64_t deadline_ns = chain_.next_deadline(now_ns, duration_ms);
  for (auto& sink : sinks_) sink->reached(deadline_ns);
  return deadline_ns;
}

void speaker_out::key_read(int64_t arrival_ns) {
  chain_.start_at(arrival_ns);
  // Stays set for later changes until break_chain clears it.
  keyed_ = true;
  for (auto& sink : sinks_) sink->key_read();
}

int64_t speaker_out::idle_after_ns() const {
  for (const auto& sink : sinks_)
    if (sink->can_idle()) return speaker_idle_ns;
  return -1;
}

void speaker_out::idle() {
  for (auto& sink : sinks_) sink->idle();
}

// Leaves divisor_ as it was, so repeating the same tone afterwards passes nothing on unless
// break_chain came between.
void speaker_out::hush(int64_t now_ns) {
  for (auto& sink : sinks_) sink->hush(now_ns);
}

void speaker_out::before_child() {
  for (auto& sink : sinks_) sink->before_child();
}

int64_t speaker_out::screen_hold_ns() const {
  int64_t hold = 0;
  for (const auto& sink : sinks_) {
    const int64_t h = sink->screen_hold_ns();
    // The slowest sink decides: holds of 20 and 35 give 35.
    if (h > hold) hold = h;
  }
  return hold;
}

void speaker_out::end_run(int64_t now_ns, bool at_once) {
  const int64_t end_ns = chain_.score_point(now_ns);
  for (auto& sink : sinks_) sink->end_run(end_ns, at_once);
}

bool speaker_out::found_no_device() const {
  for (const auto& sink : sinks_)
    if (sink->found_no_device()) return true;
  return false;
}

bool speaker_out::lost_device() const {
  for (const auto& sink : sinks_)
    if (sink->lost_device()) return true;
  return false;
}

unsigned speaker_out::freq_hz() const { return state_.freq_hz; }

}  // namespace tonarello
