#pragma once
// The one error type of the helper programs: a readable sentence saying what
// failed, on which path, and why. `runHelper` prints it after "NAME: " and ends
// the program with status 1.

#include <stdexcept>
#include <string>

namespace helper {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The error "can't ACTION PATH: <system text for err>", e.g.
/// "can't write /dst/a: No space left on device". Safe on any thread.
ToolError systemError(const std::string& action, const std::string& path, int err);

}  // namespace helper
