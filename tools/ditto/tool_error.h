#pragma once
// The one error type of ditto: a readable sentence saying what failed, on which
// path, and why. main() prints it after "ditto: " and ends with status 1.

#include <stdexcept>
#include <string>

namespace ditto {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The error "can't ACTION PATH: <system text for err>", e.g.
/// "can't write /dst/a: No space left on device". Safe on any thread.
ToolError systemError(const std::string& action, const std::string& path, int err);

}  // namespace ditto
