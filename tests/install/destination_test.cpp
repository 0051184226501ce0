#include "install/destination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/failure.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
constexpr const char* kOpen = "Lumafen is open. Quit it, then run the installer again.";

TEST(DestinationTest, DefaultIsApplicationsWhenWritableElseHomeApplications) {
  test::TempFolder home;
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  setenv("HOME", home.path().c_str(), 1);
  const std::string expected =
      access("/Applications", W_OK) == 0 ? "/Applications" : home.path().string() + "/Applications";
  EXPECT_EQ(defaultDestination(), expected);
  EXPECT_FALSE(fs::exists(home / "Applications")) << "nothing is created";
  setenv("HOME", savedHome.c_str(), 1);
}

// A relative HOME counts from the working folder, as in a shell, never from "/".
TEST(DestinationTest, RelativeHomeCountsFromTheWorkingFolder) {
  if (access("/Applications", W_OK) == 0) GTEST_SKIP() << "/Applications is writable here";
  test::TempFolder work;
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  const fs::path savedFolder = fs::current_path();
  fs::current_path(work.path());
  for (const char* home : {"relhome", "./relhome/"}) {
    setenv("HOME", home, 1);
    EXPECT_EQ(defaultDestination(), (work / "relhome/Applications").string()) << home;
  }
  fs::current_path(savedFolder);
  setenv("HOME", savedHome.c_str(), 1);
}

TEST(DestinationTest, BundleOfExecutable) {
  EXPECT_EQ(platform::bundleOfExecutable("/Applications/Lumafen.app/Contents/MacOS/Lumafen"),
            "/Applications/Lumafen.app");
  EXPECT_EQ(platform::bundleOfExecutable("/a/Outer.app/Contents/Inner.app/Contents/MacOS/x"),
            "/a/Outer.app/Contents/Inner.app");
  EXPECT_EQ(platform::bundleOfExecutable("/usr/bin/sleep"), "");
  EXPECT_EQ(platform::bundleOfExecutable("/a/Lumafen.app/Contents/Resources/x"), "");
}

TEST(DestinationTest, DecisionOverAListOfBundles) {
  EXPECT_NO_THROW(checkNotRunning("/A/Lumafen.app", {}));
  EXPECT_NO_THROW(checkNotRunning("/A/Lumafen.app", {"/B/Lumafen.app", "/a/Lumafen.app"}));  // case counts
  EXPECT_THROW(checkNotRunning("/A/./x/../Lumafen.app", {"/B/Lumafen.app", "/A//Lumafen.app"}), Failure);
}

// A real process started from inside a bundle: a copy of sleep as the app's executable.
class RunningCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path executable = folder_ / "apps/Lumafen.app/Contents/MacOS/Lumafen";
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable);
    std::string path = executable.string();
    char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait until the kernel reports the new executable for the child.
    for (int i = 0; i < 500 && !runs(); ++i) usleep(10000);
    ASSERT_TRUE(runs());
  }
  void TearDown() override {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool runs() const {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error).filename() == "Lumafen";
  }

  test::TempFolder folder_;
  pid_t pid_ = 0;
};

TEST_F(RunningCopyTest, AppRunningFromTheBundleStopsTheInstall) {
  const std::string apps = (folder_ / "apps").string();
  for (const std::string& bundle : {apps + "/Lumafen.app", apps + "/./Lumafen.app", apps + "//Lumafen.app"}) {
    try {
      checkNotRunning(bundle);
      ADD_FAILURE() << "no failure for " << bundle;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, kOpen);
    }
  }
}

// The destination as the system reaches it: through a link to the folder, or with
// ".." after a link (which leads out of the link's target, not back up the name).
TEST_F(RunningCopyTest, DestinationNamedThroughLinksStillFindsIt) {
  fs::create_directory_symlink(folder_ / "apps", folder_ / "linked");
  fs::create_directories(folder_ / "apps/sub");
  fs::create_directory_symlink(folder_ / "apps/sub", folder_ / "into-sub");
  for (const fs::path& bundle : {folder_ / "linked/Lumafen.app", folder_ / "into-sub/../Lumafen.app"}) {
    EXPECT_THROW(checkNotRunning(bundle.string()), Failure) << bundle;
  }
  // A link named like the app is what an install replaces, not what it points to.
  fs::create_directories(folder_ / "other");
  fs::create_directory_symlink(folder_ / "apps/Lumafen.app", folder_ / "other/Lumafen.app");
  EXPECT_NO_THROW(checkNotRunning((folder_ / "other/Lumafen.app").string()));
}

TEST_F(RunningCopyTest, AppRunningFromAnotherFolderDoesNot) {
  EXPECT_NO_THROW(checkNotRunning((folder_ / "other/Lumafen.app").string()));
}

}  // namespace
}  // namespace lumafen
