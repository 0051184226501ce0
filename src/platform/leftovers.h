#pragma once
// Files and folders a run makes and must not leave behind (its workspace, a
// staging copy, a download in progress).
// Normal exits remove them through their owners; an orderly end on a signal,
// which unwinds nothing, removes whatever is still registered. Thread-safe.

#include <functional>
#include <string>

namespace lumafen::platform {

/// Registers a path for removal on an abrupt end for as long as it lives.
class Leftover {
 public:
  /// Runs `create`, which makes the item and returns its path, and registers that
  /// path in one step: an abrupt end sees the item either not made or registered,
  /// never made and unknown. Nothing else may register meanwhile, so `create`
  /// should be quick (a mkdir, a rename), and it raises to register nothing.
  /// An item that only a helper tool makes later may simply be named: tools are
  /// stopped before anything is removed.
  explicit Leftover(const std::function<std::string()>& create);
  ~Leftover();
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  std::string path_;
};

/// Ends a run before its time (a signal, or the window closed mid-install): stops
/// the helper tools being waited for, then removes everything registered. The
/// process must end right after; safe from any thread.
void endRunEarly();

/// Removes everything registered now, newest first (so an item moved into an
/// older one meanwhile goes with it), ignoring failures. Meant for the last
/// moments of the process: nothing registers or unregisters afterwards.
void removeLeftovers();

}  // namespace lumafen::platform
