#pragma once
// The stage an install has reached, as reported to the step callback.

#include <cstdint>
#include <functional>

namespace lumafen {

struct Step {
  /// The cases without a value come first, in the order asking, checking, installing.
  enum Kind { asking, checking, installing, downloading };

  Kind kind;
  /// The share of the archive received so far; meaningful for `downloading` only.
  double fraction = 0;
  /// Bytes of the archive received so far and bytes expected in all, when the
  /// download has reported them (0 before its first report); `downloading` only.
  std::int64_t received = 0;
  std::int64_t expected = 0;

  static Step downloadingAt(double fraction, std::int64_t received = 0, std::int64_t expected = 0) {
    return Step{downloading, fraction, received, expected};
  }
  bool operator==(const Step&) const = default;
};

/// Receives each step of an install; may be called from another thread than the
/// one that runs the install (the download's progress reports).
using StepCallback = std::function<void(Step)>;

}  // namespace lumafen
