/*
 * Keeps a process-wide list of paths under one mutex: constructing a Leftover adds its path,
 * destroying it erases the path, and an early end deletes whatever is still listed.
 */
#include "platform/leftovers.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace lumafen::platform {

namespace {
std::mutex mutex;
std::vector<std::string>& registered() {
  static std::vector<std::string> paths;
  return paths;
}
}  // namespace

Leftover::Leftover(const std::function<std::string()>& create) {
  std::lock_guard lock(mutex);
  // The mutex is not recursive, so `create` must not construct or destroy a Leftover itself.
  path_ = create();
  registered().push_back(path_);
}

Leftover::~Leftover() {
  std::lock_guard lock(mutex);
  auto& paths = registered();
  if (auto at = std::find(paths.begin(), paths.end(), path_); at != paths.end()) paths.erase(at);
}

void removeLeftovers() {
  // Keeps the lock: nobody may register or finish meanwhile, the process is ending.
  mutex.lock();
  const auto& paths = registered();
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    // Caught per path, so one failed removal does not keep the older ones from being tried.
    try {
      removeAll(*path);
    } catch (...) {
    }
  }
}

void endRunEarly() {
  endRunningTools();
  removeLeftovers();
}

}  // namespace lumafen::platform
