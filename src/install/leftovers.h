#pragma once
// Folders a run makes and must not leave behind (its workspace, a staging copy).
// Normal exits remove them through their owners; an orderly end on a signal,
// which unwinds nothing, removes whatever is still registered. Thread-safe.

#include <string>

namespace lumafen {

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

/// Removes every registered folder now, ignoring failures. Meant for the last
/// moments of the process: registered owners must not run afterwards.
void removeLeftovers();

}  // namespace lumafen
