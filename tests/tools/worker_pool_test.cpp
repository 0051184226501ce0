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

TEST(WorkerPoolTest, EveryItemIsClaimedExactlyOnceAndAllWorkersEndFirst) {
  constexpr std::size_t kItems = 20000;
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<unsigned> ended{0}, claimers{0};
  Claims claims(kItems);
  runWorkers(kWorkers, [&](const std::atomic<bool>& stop) {
    EndCounter counter{ended};
    bool claimedAny = false;
    for (std::size_t k = 0; claims.claim(k, stop);) {
      ++seen[k];
      if (!claimedAny) claimedAny = true, ++claimers;
      if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow worker
    }
  });
  EXPECT_EQ(ended, kWorkers) << "returned before every worker ended";
  EXPECT_GT(claimers, 1u) << "the work was not shared";
  for (std::size_t k = 0; k < kItems; ++k) ASSERT_EQ(seen[k], 1) << "item " << k;
}

TEST(WorkerPoolTest, FirstFailureStopsFurtherClaimsAndIsReported) {
  constexpr std::size_t kItems = 1000000;
  std::atomic<std::size_t> handled{0};
  std::atomic<unsigned> ended{0};
  Claims claims(kItems);
  try {
    runWorkers(kWorkers, [&](const std::atomic<bool>& stop) {
      EndCounter counter{ended};
      for (std::size_t k = 0; claims.claim(k, stop);) {
        if (k == 10) throw std::runtime_error("item 10 failed");
        // Later failures, once the first has stopped the work, are not reported.
        if (stop) throw std::runtime_error("a later failure");
        ++handled;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
    });
    FAIL() << "the failure was not reported";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "item 10 failed");
  }
  EXPECT_EQ(ended, kWorkers);
  EXPECT_LT(handled, kItems / 10) << "claims went on after the failure";
}

}  // namespace
}  // namespace helper
