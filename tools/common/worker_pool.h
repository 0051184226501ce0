#pragma once
// The helpers' one worker pool: a few threads that share one piece of work, and
// the one way they share a list of it, a batch at a time.

#include <atomic>
#include <cstddef>
#include <functional>

namespace helper {

/// Runs `work` on `count` threads, the calling thread among them, and promises:
/// - it returns only once every thread has ended (all are joined);
/// - when one throws, `stop` turns true so that the others end early, and the
///   first exception is raised again here (later ones are dropped);
/// - if the system gives fewer threads than asked for, fewer do all the work.
/// `work` decides how the threads share what there is to do; `Claims` is the way
/// for work known before the threads start.
void runWorkers(unsigned count, const std::function<void(const std::atomic<bool>& stop)>& work);

/// Hands out the numbers 0 … count - 1, each exactly once, to the threads that
/// claim them: each number stands for one batch of items that one worker handles
/// in a row. Thread-safe, and lock-free.
class Claims {
 public:
  explicit Claims(std::size_t count) : count_(count) {}

  std::size_t count() const { return count_; }

  /// The next unclaimed number in `k`; false once all are claimed or `stop` says
  /// that a worker failed, so that no more work starts after a failure.
  bool claim(std::size_t& k, const std::atomic<bool>& stop) {
    if (stop) return false;
    k = next_.fetch_add(1);
    return k < count_;
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace helper
