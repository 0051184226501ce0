#pragma once
// Files and folders a run makes and must not leave behind (its workspace, a
// staging copy, a download in progress).
// Normal exits remove them through their owners; an orderly end on a signal,
// which unwinds nothing, removes whatever is still registered. Thread-safe.

#include <string>

namespace lumafen::platform {

/// Registers `path` for removal on an abrupt end for as long as it lives.
class Leftover {
 public:
  explicit Leftover(std::string path);
  ~Leftover();
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  std::string path_;
};

/// Removes everything registered now, ignoring failures. Meant for the last
/// moments of the process: registered owners must not run afterwards.
void removeLeftovers();

}  // namespace lumafen::platform
