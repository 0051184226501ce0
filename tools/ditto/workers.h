#pragma once
// Running one piece of work on several threads at once and bringing back the
// first failure, for the parallel parts of extraction and copying.

#include <atomic>
#include <functional>

namespace ditto {

/// Runs `work` on `count` threads, the calling thread among them, and returns once
/// all have ended. When one raises, `stop` turns true so that the others can end
/// early, and the first exception is raised again here.
void runWorkers(unsigned count, const std::function<void(const std::atomic<bool>& stop)>& work);

}  // namespace ditto
