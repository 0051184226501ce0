/*
 * Names a run's outcome and sorts outcomes into successes and the rest.
 */
#include "app/run_record.h"

namespace lumafen {

std::string_view runEndWord(RunEnd outcome) {
  switch (outcome) {
    case RunEnd::installed: return "installed";
    case RunEnd::current: return "current";
    case RunEnd::held: return "held";
    case RunEnd::deferred: return "deferred";
    case RunEnd::failed: return "failed";
    case RunEnd::rolledBack: return "rolled_back";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

bool succeeded(RunEnd outcome) { return outcome != RunEnd::failed && outcome != RunEnd::deferred; }

}  // namespace lumafen
