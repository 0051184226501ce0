// The installer started for real in window mode (offscreen), against local-store:
// it installs and opens the app and ends by itself, or it shows a failure and stays
// until it is ended.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/local_store.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "ui/display_check.h"

extern char** environ;

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kInstaller = fs::path(LUMAFEN_BUILD_DIR) / "bin/lumafen-setup";

// Waits for `done` to hold; gives up after a minute so that a fault fails the test
// instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The installer as a child process: the test's environment with some variables
// replaced, standard streams in files. Killed and reaped if the test leaves early.
class Installer {
 public:
  Installer(const std::vector<std::string>& environment, const fs::path& log,
            const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : environment) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = kInstaller.string();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("can't start the installer: " + std::string(std::strerror(error)));
  }
  ~Installer() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  /// The exit status once it has ended (128 + the signal for a signal), else nothing.
  std::optional<int> ended() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class WindowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/Applications"))
      GTEST_SKIP() << "/Applications exists here, so the window would install there and not into a private home";
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
  }

  std::vector<std::string> environment(const test::LocalStore& store) const {
    return {"QT_QPA_PLATFORM=offscreen", "HOME=" + home_.string(), "TMPDIR=" + tmp_.path().string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "XDG_DATA_HOME=",
            "LUMAFEN_STORE_URL=" + store.baseUrl()};
  }

  bool workspaceLeft() const {
    for (const auto& entry : fs::directory_iterator(tmp_.path()))
      if (entry.path().filename().string().rfind("lumafen-install-", 0) == 0) return true;
    return false;
  }

  test::TempFolder root_;
  const fs::path home_ = root_ / "home";
  test::TempFolder tmp_;
  const fs::path log_ = root_ / "installer.log";
};

TEST_F(WindowRunTest, InstallsOpensTheAppAndEndsByItself) {
  test::LocalStore store;
  Installer installer(environment(store), log_);
  ASSERT_TRUE(eventually([&] { return installer.ended().has_value(); })) << "the installer did not end by itself";
  EXPECT_EQ(installer.ended(), 0) << test::readFile(log_);

  const fs::path bundle = home_ / "Applications/Lumafen.app";
  EXPECT_TRUE(fs::is_directory(bundle / "Contents/MacOS"));
  const fs::path mark = home_ / ".lumafen-sample-launched";
  ASSERT_TRUE(eventually([&] { return fs::exists(mark); })) << "the installed app was not opened";
  // The copy that ran is the installed one, not the sample the store serves.
  EXPECT_NE(test::readFile(mark).find((bundle / "Contents/MacOS/").string()), std::string::npos)
      << test::readFile(mark);
  // The window's install puts the app on the desktop too.
  EXPECT_NE(test::readFile(home_ / ".local/share/applications/lumafen.desktop")
                .find("\nTryExec=" + (bundle / "Contents/MacOS/Lumafen").string() + "\n"),
            std::string::npos);
  EXPECT_FALSE(workspaceLeft());
}

// The window takes "--mirror" as a headless run does: the archive from the
// mirror, the answer from the store, and no note about the argument.
TEST_F(WindowRunTest, TakesTheArchiveFromAMirror) {
  const fs::path zip = root_ / "Lumafen.zip";
  ASSERT_EQ(test::runProgram("zip", {"-qry", zip.string(), "Lumafen.app"}, {},
                             test::LocalStore::sampleApp().parent_path()).status, 0);
  test::LocalStore store({"--zip", zip.string()});
  test::LocalStore mirror({"--zip", zip.string()});
  Installer installer(environment(store), log_, {"--mirror", mirror.baseUrl()});
  ASSERT_TRUE(eventually([&] { return installer.ended().has_value(); })) << "the installer did not end by itself";
  EXPECT_EQ(installer.ended(), 0) << test::readFile(log_);
  EXPECT_EQ(test::readFile(log_).find("ignored"), std::string::npos) << test::readFile(log_);
  EXPECT_TRUE(fs::is_directory(home_ / "Applications/Lumafen.app/Contents/MacOS"));
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_TRUE(mirror.requests().front().path.starts_with("/downloads/"));
  EXPECT_EQ(store.requests().size(), 1u) << "the store was asked for more than its answer";
}

TEST_F(WindowRunTest, FailureKeepsTheWindowOpenUntilItIsEnded) {
  test::LocalStore store({"--store-status", "503"});
  Installer installer(environment(store), log_);
  ASSERT_TRUE(eventually([&] { return !store.requests().empty() || installer.ended(); }));
  // The failure shows within moments of the store's answer; a window that closed
  // on it would be gone by now.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(installer.ended().has_value()) << "the installer ended on a failure: " << test::readFile(log_);

  installer.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return installer.ended().has_value(); }));
  EXPECT_EQ(installer.ended(), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(home_ / "Applications/Lumafen.app"));
}

TEST_F(WindowRunTest, EndsOnRequestWhileTheInstallIsStuckInTheDownload) {
  test::LocalStore store({"--stall-after", "1000"});
  Installer installer(environment(store), log_);
  ASSERT_TRUE(eventually([&] { return workspaceLeft() && store.requests().size() >= 2; }));

  installer.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return installer.ended().has_value(); })) << "the blocked install held the process";
  EXPECT_EQ(installer.ended(), 128 + SIGTERM);
  EXPECT_FALSE(workspaceLeft());
}

TEST(WindowStartTest, WithoutADisplayEndsWithOneLineOnStandardError) {
  const test::ProgramResult result =
      test::runProgram(kInstaller.string(), {}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string(ui::kNoDisplayMessage) + "\n");

  // Arguments the window mode does not use are noted first, as in a headless run.
  const test::ProgramResult noted = test::runProgram(
      kInstaller.string(), {"--dest", "/x", "-v"},
      {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "HOME=/nonexistent-home"});
  EXPECT_EQ(noted.status, 1);
  EXPECT_EQ(noted.err,
            "lumafen-setup: ignored --dest /x; it works only with --headless, and the window installs into "
            "/nonexistent-home/Applications\n"
            "lumafen-setup: ignored -v; use --version\n" +
                std::string(ui::kNoDisplayMessage) + "\n");
}

// An X display number that nothing serves here: no socket for it, named or abstract.
std::string unservedDisplay() {
  const std::string sockets = test::readFile("/proc/net/unix");
  for (int number = 990;; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!fs::exists(socket) && sockets.find(socket + "\n") == std::string::npos) return ":" + std::to_string(number);
  }
}

TEST_F(WindowRunTest, DisplayThatCannotBeOpenedEndsWithOneLineAndInstallsNothing) {
  const std::string display = unservedDisplay();
  struct Case {
    std::vector<std::string> environment;
    std::string named;  // the display the line names
  };
  const Case cases[] = {
      {{"DISPLAY=" + display, "WAYLAND_DISPLAY="}, display},
      // Named for Wayland, which this toolkit reaches through an X display that is not set either.
      {{"DISPLAY=", "WAYLAND_DISPLAY=lumafen-nowhere-0", "XDG_SESSION_TYPE="}, "lumafen-nowhere-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    test::LocalStore store;
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=", "HOME=" + home_.string(),
                                            "TMPDIR=" + tmp_.path().string(), "LUMAFEN_STORE_URL=" + store.baseUrl()};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    const test::ProgramResult result = test::runProgram(kInstaller.string(), {}, environment);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "The installer window couldn't open the display " + c.named +
                              ". Run it with --headless to install without a window.\n");
    EXPECT_TRUE(store.requests().empty());
    EXPECT_FALSE(fs::exists(home_ / "Applications"));
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }
}

}  // namespace
}  // namespace lumafen
