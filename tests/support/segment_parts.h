// The outputs' parts of a segment, for the tests that set or look at them
// as another process could: each reached through its output's row.
#pragma once

#include "device_state.h"
#include "output.h"
#include "shared.h"
#include "sound/pcspkr.h"
#include "sound/recorder.h"

namespace tonarello {
extern const output device_output;
extern const output pcspkr_output;
extern const output recorder_output;
}  // namespace tonarello

namespace support {

template <class State>
State& part_of(tonarello::shared_segment& s, const tonarello::output& row) {
  // In a test's segment the copy and the mapping are one.
  return *static_cast<State*>(tonarello::output_part(row, s.outputs(), s.outputs()));
}
template <class State>
const State& part_of(const tonarello::shared_segment& s, const tonarello::output& row) {
  return part_of<State>(const_cast<tonarello::shared_segment&>(s), row);
}

template <class Segment>
auto& device_of(Segment& s) {
  return part_of<tonarello::device_state>(s, tonarello::device_output);
}
template <class Segment>
auto& recording_of(Segment& s) {
  return part_of<tonarello::recording_state>(s, tonarello::recorder_output);
}
template <class Segment>
auto& pcspkr_of(Segment& s) {
  return part_of<tonarello::pcspkr_state>(s, tonarello::pcspkr_output);
}

}  // namespace support
