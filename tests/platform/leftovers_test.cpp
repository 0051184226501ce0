#include "platform/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_folder.h"

namespace lumafen::platform {
namespace {

namespace fs = std::filesystem;

// Runs in a child process, because removeLeftovers() is the process's last act.
// One thread makes and removes folders in a loop, as a run's owners do; the end
// comes at an arbitrary moment. Exit status 0 means nothing was left behind.
int endWhileCreating(const fs::path& folder, int delayMicroseconds) {
  std::atomic<int> made{0};
  std::thread owner([&] {
    for (int n = 0;; ++n) {
      const std::string path = folder / ("item-" + std::to_string(n));
      Leftover leftover([&] {
        if (::mkdir(path.c_str(), 0700) != 0) std::abort();
        return path;
      });
      made.fetch_add(1);
      ::rmdir(path.c_str());
    }
  });
  owner.detach();
  while (made.load() < 10) std::this_thread::yield();
  ::usleep(static_cast<useconds_t>(delayMicroseconds));
  removeLeftovers();
  // The owner is now stopped at the registry (or removing its own, registered
  // item): whatever it made is gone.
  return fs::is_empty(folder) ? 0 : 1;
}

TEST(LeftoversTest, AnEndRacingACreationLeavesNothing) {
  test::TempFolder tmp;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const fs::path folder = tmp.path() / std::to_string(attempt);
    fs::create_directory(folder);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(endWhileCreating(folder, attempt * 37 % 500));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "attempt " << attempt;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "left in " << folder;
  }
}

TEST(LeftoversTest, AFailedCreationRegistersNothing) {
  test::TempFolder tmp;
  EXPECT_THROW(Leftover([]() -> std::string { throw std::runtime_error("no room"); }), std::runtime_error);
  const fs::path kept = tmp.path() / "kept";
  fs::create_directory(kept);
  {
    Leftover registered([&] { return kept.string(); });
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    removeLeftovers();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(fs::exists(kept)) << "an owner that finished must take its path out of the registry";
}

}  // namespace
}  // namespace lumafen::platform
