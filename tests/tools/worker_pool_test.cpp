// The helpers' worker pool: what it promises to unpacking, copying and xattr's walk.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace helper {
namespace {

constexpr unsigned kWorkers = 4;

// Counts the workers that have ended, whatever way they end.
struct EndCounter {
  std::atomic<unsigned>& ended;
  ~EndCounter() { ++ended; }
};

// A task of a tree walked as the helpers walk folders: item `id` (0 the root)
// has items 8 * id + 1 ... 8 * id + 8 beneath it while they stay below kTreeItems,
// found only once the item is handled.
constexpr std::size_t kTreeItems = 20000;

TEST(WorkerPoolTest, EveryTaskFoundAsTheWorkGoesIsHandledExactlyOnce) {
  std::vector<std::atomic<int>> seen(kTreeItems);
  std::atomic<unsigned> ended{0}, takers{0};
  WorkQueue<std::size_t> queue;
  queue.add(0);
  // Never more work at once than one task: workers must wait for each other's
  // finds rather than end early, and must all end once the tree is done.
  queue.run(kWorkers, [&](WorkQueue<std::size_t>::Taker& tasks) {
    EndCounter counter{ended};
    bool tookAny = false;
    for (std::size_t id = 0; tasks.next(id);) {
      ++seen[id];
      if (!tookAny) tookAny = true, ++takers;
      if (id % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow task
      std::vector<std::size_t> found;
      for (std::size_t child = 8 * id + 1; child <= 8 * id + 8 && child < kTreeItems; ++child)
        found.push_back(child);
      if (id % 2) {
        for (std::size_t child : found) queue.addFirst(child);
      } else {
        queue.add(found);
      }
    }
  });
  EXPECT_EQ(ended, kWorkers) << "returned before every worker ended";
  EXPECT_GT(takers, 1u) << "the work was not shared";
  for (std::size_t id = 0; id < kTreeItems; ++id) ASSERT_EQ(seen[id], 1) << "item " << id;
}

TEST(WorkerPoolTest, AWorkerWaitingForFoundWorkEndsWhenNoneComes) {
  // One task, which finds nothing, on many workers: all must end, none waiting
  // for work that can no longer be found.
  for (int round = 0; round < 200; ++round) {
    WorkQueue<int> queue;
    queue.add(1);
    std::atomic<int> handled{0};
    queue.run(kWorkers, [&](WorkQueue<int>::Taker& tasks) {
      for (int task = 0; tasks.next(task);) handled += task;
    });
    ASSERT_EQ(handled, 1);
  }
}

TEST(WorkerPoolTest, FirstFailureStopsFurtherTasksAndIsReported) {
  constexpr std::size_t kItems = 1000000;
  std::atomic<std::size_t> handled{0};
  std::atomic<unsigned> ended{0};
  WorkQueue<std::size_t> queue;
  queue.add(0);
  try {
    queue.run(kWorkers, [&](WorkQueue<std::size_t>::Taker& tasks) {
      EndCounter counter{ended};
      for (std::size_t k = 0; tasks.next(k);) {
        if (k == 10) {
          // The others wait for work meanwhile: the failure must wake them.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw std::runtime_error("item 10 failed");
        }
        // Later failures, once the first has stopped the work, are not reported.
        if (tasks.stopped()) throw std::runtime_error("a later failure");
        ++handled;
        if (k + 1 < kItems) queue.add(k + 1);  // work found as it goes
      }
    });
    FAIL() << "the failure was not reported";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "item 10 failed");
  }
  EXPECT_EQ(ended, kWorkers);
  EXPECT_EQ(handled, 10u) << "tasks went on after the failure";
}

TEST(WorkerPoolTest, BatchesEndAtTheItemOrByteLimit) {
  struct Case {
    std::uint64_t itemBytes;
    std::size_t items;  // in the first batch
  } const cases[] = {{0, kBatchItems}, {1000, kBatchItems}, {kBatchBytes / 4, 4}, {kBatchBytes * 3, 1}};
  for (const Case& c : cases) {
    BatchSize size;
    std::size_t items = 0;
    while (!size.full()) size.add(c.itemBytes), ++items;
    EXPECT_EQ(items, c.items) << c.itemBytes << " bytes an item";
  }
}

}  // namespace
}  // namespace helper
