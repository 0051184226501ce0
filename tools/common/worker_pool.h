#pragma once
// The helpers' one worker pool: a few threads that share one piece of work, and
// the one way they share it, a batch at a time, through a queue of tasks that
// the workers may add to as they go.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace helper {

/// Runs `work` on `count` threads, the calling thread among them, and promises:
/// - it returns only once every thread has ended (all are joined);
/// - when one throws, `stop` turns true so that the others end early, and the
///   first exception is raised again here (later ones are dropped);
/// - if the system gives fewer threads than asked for, fewer do all the work.
/// `work` decides how the threads share what there is to do; WorkQueue is the way.
void runWorkers(unsigned count, const std::function<void(const std::atomic<bool>& stop)>& work);

/// The one batch policy. A batch is items of one folder that one worker handles
/// in a row: workers then mostly write into different folders (creations in one
/// folder queue on its lock) and share the queue once per batch rather than once
/// per item. A batch ends after kBatchItems items, or once its items reach
/// kBatchBytes, so that the large files of one folder still go to several workers.
inline constexpr std::size_t kBatchItems = 64;
inline constexpr std::uint64_t kBatchBytes = 4 << 20;

/// The size of a batch being filled, item by item.
struct BatchSize {
  std::size_t items = 0;
  std::uint64_t bytes = 0;

  void add(std::uint64_t itemBytes) {
    ++items;
    bytes += itemBytes;
  }
  /// Whether the batch takes no further item.
  bool full() const { return items >= kBatchItems || bytes >= kBatchBytes; }
};

/// The tasks of a run, handed out to its workers, each task exactly once. Tasks
/// may be added before the run and by the workers while they handle others: a
/// folder's listing adds its subfolders and batches of its files. Thread-safe.
template <typename Task>
class WorkQueue {
 public:
  /// Adds a task, taken after those already waiting.
  void add(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_one();
  }
  /// Adds a task taken before those already waiting.
  void addFirst(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_front(std::move(task));
    changed_.notify_one();
  }
  /// Adds `tasks` in their order, after those already waiting.
  void add(std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    std::lock_guard lock(mutex_);
    for (Task& task : tasks) tasks_.push_back(std::move(task));
    changed_.notify_all();
  }

  /// One worker's end of the queue.
  class Taker {
   public:
    explicit Taker(WorkQueue& queue) : queue_(queue) {}
    /// A worker that ends holding a task ends that task.
    ~Taker() {
      if (holding_) queue_.release();
    }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;
    /// Ends the task this worker took last (if any) and waits for the next one.
    /// False once no task waits and no worker holds one that might add more, or
    /// once a worker failed: then no further task starts.
    bool next(Task& task) { return queue_.take(task, holding_); }
    /// Whether a worker failed: a long task may end early then.
    bool stopped() const { return queue_.failed_; }

   private:
    WorkQueue& queue_;
    bool holding_ = false;
  };

  /// Runs `worker` on `count` threads (see runWorkers()), each given its own
  /// Taker. It returns once every task is handled, or else raises the first
  /// failure, after every worker has ended.
  void run(unsigned count, const std::function<void(Taker& taker)>& worker) {
    runWorkers(count, [&](const std::atomic<bool>&) {
      Taker taker(*this);
      try {
        worker(taker);
      } catch (...) {
        fail();
        throw;
      }
    });
  }

 private:
  bool take(Task& task, bool& holding) {
    std::unique_lock lock(mutex_);
    if (holding) {
      holding = false;
      --holders_;
    }
    changed_.wait(lock, [this] { return failed_ || !tasks_.empty() || holders_ == 0; });
    if (failed_ || tasks_.empty()) {
      changed_.notify_all();  // the others end too
      return false;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    holding = true;
    ++holders_;
    return true;
  }

  void release() {
    std::lock_guard lock(mutex_);
    --holders_;
    changed_.notify_all();
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  std::size_t holders_ = 0;
  std::atomic<bool> failed_{false};
};

}  // namespace helper
