/*
 * Keeps a run of waits on one time line: a wait begun 249 ms late still counts from the previous
 * deadline, one 250 ms late from now.
 */
#include "wait_chain.h"

namespace tonarello {

int64_t wait_chain::score_point(int64_t now_ns) const {
  return chained_ && now_ns - deadline_ns_ < chain_slack_ns ? deadline_ns_ : now_ns;
}

int64_t wait_chain::next_deadline(int64_t now_ns, unsigned duration_ms) {
  deadline_ns_ = score_point(now_ns) + int64_t{duration_ms} * 1000000;
  chained_ = true;
  return deadline_ns_;
}

}  // namespace tonarello
