/*
 * Checks the life of an install's temporary folder: created under a unique name, held by a lock
 * while its Workspace lives, and removed with its contents when that object goes. Creating a
 * Workspace also sweeps its parent folder of those that dead runs left. The sweep test uses a
 * separate process as the live holder, so the lock is contested as it would be between two
 * installs.
 */
#include "install/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WorkspaceTest, NamedWithAnUpperCaseUuidAndRemovedOnExit) {
  test::TempFolder tmp;
  std::string path;
  {
    Workspace workspace(tmp.path().string());
    path = workspace.path();
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("lumafen-install-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << path;
    // A nested file makes the folder non-empty, so the removal has to be recursive.
    test::writeFile(workspace / "unpacked/Lumafen.app/Contents/MacOS/Lumafen", "x");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(WorkspaceTest, MissingTemporaryFolderIsCreated) {
  test::TempFolder tmp;
  // Both a and b are missing, so the whole chain has to be made.
  Workspace workspace((tmp / "a/b").string());
  EXPECT_TRUE(fs::is_directory(workspace.path()));
}

TEST(WorkspaceTest, SweepRemovesOnlyWorkspacesNoLiveRunHolds) {
  test::TempFolder tmp;
  // This name and the next both have the form a run makes, so only the lock tells the dead run
  // from the live one.
  const std::string crashed = "lumafen-install-C0FFEE00-0000-4000-8000-000000000000";
  const std::string liveName = "lumafen-install-C0FFEE01-0000-4000-8000-000000000000";
  test::writeFile(tmp / crashed / "lumafen.zip", "left by a run that died");
  test::writeFile(tmp / "unrelated/file", "kept");
  test::writeFile(tmp / "lumafen-install-notes/file", "kept: no run makes such a name");
  fs::create_directories(tmp / liveName);
  // Another process holds the live one, as a running install holds its own.
  pid_t holder = 0;
  std::string live = (tmp / liveName).string();
  char* argv[] = {const_cast<char*>("flock"), live.data(), const_cast<char*>("sleep"),
                  const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&holder, "flock", nullptr, nullptr, argv, environ), 0);
  // As long as the probe gets the lock, the holder has not taken it yet; this waits up to 500 * 10
  // ms = 5 s. Without the wait the sweep could rightly remove the folder as abandoned. The flock
  // program waits for a busy lock, so a probe at the wrong moment only delays it.
  for (int i = 0; i < 500 && platform::FolderLock::tryExclusive(live); ++i) usleep(10000);
  ASSERT_FALSE(platform::FolderLock::tryExclusive(live)) << "the holder never took its lock";

  {
    Workspace workspace(tmp.path().string());
    // The constructor has already swept, so the listing shows its result.
    auto names = namesIn(tmp.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), crashed), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), liveName), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "unrelated"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "lumafen-install-notes"), 1);
    // A second run sweeping now leaves this live one alone too.
    Workspace second(tmp.path().string());
    EXPECT_TRUE(fs::exists(workspace.path()));
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace lumafen
