// A start-up as a short chain of named steps, run in order until one fails.
// A step that has run may leave something to give back (a terminal in raw
// mode); when a later one fails, what the steps before it set up is given
// back, latest first, so that a refused start leaves things as it found
// them.
#pragma once

#include <cstddef>
#include <string>

namespace tonarello {

// Why a start failed: the step, what went wrong in words, and the exit
// status the program ends with.
struct start_failure {
  const char* step = nullptr;
  std::string why;
  int exit_status = 1;
};

template <typename State>
struct start_step {
  const char* name;
  // False, with failure.why and failure.exit_status set, when the run
  // cannot go on.
  bool (*run)(State& state, start_failure& failure);
  // Gives back what run set up; null when it leaves nothing to give back.
  void (*undo)(State& state);
};

// Runs the steps in order. On a failure, undoes the steps that ran before
// it, latest first, names the failing step in failure.step and returns
// false.
template <typename State, size_t count>
bool run_start_chain(State& state, const start_step<State> (&steps)[count],
                     start_failure& failure) {
  for (size_t i = 0; i < count; ++i) {
    if (steps[i].run(state, failure)) continue;
    failure.step = steps[i].name;
    for (size_t j = i; j-- > 0;)
      if (steps[j].undo) steps[j].undo(state);
    return false;
  }
  return true;
}

}  // namespace tonarello
