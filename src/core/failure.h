#pragma once
// The two kinds of error the installer raises.
//
// `Failure` carries a finished sentence for the user, built where the installer
// detects the problem itself, and may carry a reason besides: one line saying why,
// shown under the sentence, never in its place. `PlatformError` is what the operating system or a
// library reported (file system, process start, network, hashing), as one readable
// line: what failed, on which path or address, and why. Both are immutable and
// safe to pass between threads.

#include <stdexcept>
#include <string>

namespace lumafen {

class Failure : public std::exception {
 public:
  explicit Failure(std::string message, std::string reason = "")
      : message(std::move(message)), reason(std::move(reason)) {}
  const char* what() const noexcept override { return message.c_str(); }

  /// The complete user-facing text.
  const std::string message;
  /// What lay beneath it, in the installer's own words, when the message alone
  /// does not say (why the store could not be reached, which proxy answered):
  /// shown in addition to `message`, never instead of it. Empty when there is none.
  const std::string reason;
};

class PlatformError : public std::runtime_error {
 public:
  /// `description` is the whole line the user sees, e.g.
  /// "Couldn't create the folder /x/y: Permission denied".
  explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace lumafen
