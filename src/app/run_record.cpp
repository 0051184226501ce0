#include "app/run_record.h"

namespace lumafen {

std::string_view outcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::installed: return "installed";
    case Outcome::current: return "current";
    case Outcome::held: return "held";
    case Outcome::deferred: return "deferred";
    case Outcome::failed: return "failed";
    case Outcome::rolledBack: return "rolled_back";
  }
  return "failed";
}

bool succeeded(Outcome outcome) { return outcome != Outcome::failed && outcome != Outcome::deferred; }

}  // namespace lumafen
