/*
 * Appends verdicts to one list, in recording order.
 */
#include "verdicts.h"

namespace bench {
namespace {

// Built on first call, so even static initialisers can record.
std::vector<verdict>& all() {
  static std::vector<verdict> list;
  return list;
}

}  // namespace

void record_verdict(const verdict& v) { all().push_back(v); }

const std::vector<verdict>& verdicts() { return all(); }

}  // namespace bench
