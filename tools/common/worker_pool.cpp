/*
 * Runs one callable on the caller and extra threads, holding the first exception until all are
 * joined.
 */
#include "worker_pool.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace helper {

void runWorkers(unsigned count, const std::function<void(const std::atomic<bool>& stop)>& work) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      work(stop);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };

  std::vector<std::thread> threads;
  // The caller is a worker too: count 4 starts 3 threads, 0 or 1 none.
  for (unsigned i = 1; i < count; ++i) {
    try {
      threads.emplace_back(guarded);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for still finish the work
    }
  }
  // Must not throw: unwinding past joinable threads would terminate the program.
  guarded();
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace helper
