#pragma once
// A fixture for running the built installer the way a script does: headless, with
// a private HOME, TMPDIR and working area, against a local store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/machine.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace lumafen::test {

inline const std::string kInstaller = std::string(LUMAFEN_BUILD_DIR) + "/bin/lumafen-setup";
/// The tests' own build of the installer, never installed: the one program that lets
/// $LUMAFEN_TEST_TRUSTED_KEYS_DIR and $LUMAFEN_TEST_SETTINGS_DIR replace the
/// administrators' folders.
inline const std::string kInstallerWithTestHooks = std::string(LUMAFEN_BUILD_DIR) + "/bin/lumafen-setup-test-hooks";

/// The copy in a destination running as its user would run it: its program
/// replaced by one that waits, started from the bundle, and ended with this
/// object (or by `quit`).
class OpenApp {
 public:
  explicit OpenApp(const std::filesystem::path& destination) {
    const std::filesystem::path program = destination / "Lumafen.app/Contents/MacOS/Lumafen";
    std::filesystem::remove(program);
    std::filesystem::copy_file("/bin/sleep", program);
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>("60"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("cannot open the app");
  }
  ~OpenApp() { quit(); }
  OpenApp(const OpenApp&) = delete;
  OpenApp& operator=(const OpenApp&) = delete;
  void quit() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class InstallerTest : public ::testing::Test {
 protected:
  /// The environment of a run against `storeBase`, with `extra` ("NAME=value")
  /// added or replacing a variable of the same name.
  std::vector<std::string> environment(const std::string& storeBase, const std::vector<std::string>& extra = {}) const {
    // XDG_DATA_HOME empty: desktop entries go into the private HOME.
    std::vector<std::string> all{"LUMAFEN_STORE_URL=" + storeBase, "HOME=" + home_.path().string(),
                                 "TMPDIR=" + tmp_.path().string(), "XDG_DATA_HOME="};
    for (const auto& variable : extra) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      auto same = std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.rfind(name, 0) == 0; });
      if (same != all.end()) *same = variable; else all.push_back(variable);
    }
    return all;
  }

  /// Runs `lumafen-setup --headless` with `arguments` and waits for its end.
  ProgramResult runHeadless(const std::string& storeBase, std::vector<std::string> arguments,
                            const std::vector<std::string>& extraEnvironment = {},
                            const std::filesystem::path& workingFolder = {}) {
    arguments.insert(arguments.begin(), "--headless");
    return runProgram(installer_, arguments, environment(storeBase, extraEnvironment), workingFolder);
  }

  /// Starts `lumafen-setup --headless` with `arguments` and `environment` (before
  /// the test's own) without waiting; standard output goes to `output`, standard
  /// error to `standardError` when that is an open descriptor.
  static pid_t startHeadless(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                             const std::string& output = "/dev/null", int standardError = -1) {
    std::vector<std::string> argvText{kInstaller, "--headless"};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(environment);
    for (char** e = environ; *e; ++e) envText.push_back(*e);  // later duplicates lose to earlier ones
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (standardError >= 0) posix_spawn_file_actions_adddup2(&actions, standardError, 2);
    pid_t pid = 0;
    int error = posix_spawn(&pid, kInstaller.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start the installer");
    return pid;
  }

  /// Waits for the end of `pid`: its exit status, or 128 + the signal that ended it.
  static int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// The same as an unprivileged user (uid 65534), for folders that root could
  /// write anyway. HOME and the working area are opened to that user; TMPDIR stays
  /// as the test left it. The program runs from a copy of the installed tree that
  /// any user may read, since the build folder may lie where that user cannot go.
  ProgramResult runHeadlessUnprivileged(const std::string& storeBase, std::vector<std::string> arguments) {
    namespace fs = std::filesystem;
    for (const auto* folder : {&home_, &work_, &programs_}) fs::permissions(folder->path(), fs::perms::all);
    const fs::path build = LUMAFEN_BUILD_DIR;
    fs::create_directories(programs_ / "bin");
    fs::copy(kInstaller, programs_ / "bin", fs::copy_options::overwrite_existing);
    for (const char* folder : {build::kHelpersFromProgram, build::kLibrariesFromProgram}) {
      const fs::path copy = (programs_ / "bin" / folder).lexically_normal();
      fs::create_directories(copy);
      fs::copy((build / "bin" / folder).lexically_normal(), copy,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    const std::string installer = (programs_ / "bin/lumafen-setup").string();
    arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", installer, "--headless"});
    return runProgram("/usr/bin/setpriv", arguments, environment(storeBase));
  }
  static bool canRunUnprivileged() { return access("/usr/bin/setpriv", X_OK) == 0; }

  /// The success line for an install into `destination`.
  static std::string okLine(const std::filesystem::path& destination, const std::string& version = "1.0.0") {
    return "ok " + version + " " + platform::chip() + " " + (destination / "Lumafen.app").string() + "\n";
  }

  /// A copy of the sample app whose Info.plist names `version`, made once per
  /// test, for a store that publishes another release.
  std::filesystem::path appWithVersion(const std::string& version) {
    namespace fs = std::filesystem;
    const fs::path app = programs_ / ("release-" + version) / "Lumafen.app";
    if (fs::exists(app)) return app;
    fs::create_directories(app.parent_path());
    fs::copy(LUMAFEN_BUILD_DIR "/sample/Lumafen.app", app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path plist = app / "Contents/Info.plist";
    std::string text = readFile(plist);
    for (std::size_t at; (at = text.find("<string>1.0.0</string>")) != std::string::npos;)
      text.replace(at, 23, "<string>" + version + "</string>");
    fs::remove(plist);
    std::ofstream(plist) << text;
    return app;
  }

  /// Nothing of any run may stay in the temporary folder.
  void expectNoLitter() const {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()))
        << "left in TMPDIR: " << std::filesystem::directory_iterator(tmp_.path())->path();
  }

  /// The program runHeadless runs.
  std::string installer_ = kInstaller;
  TempFolder home_;
  TempFolder tmp_;
  TempFolder work_;
  TempFolder programs_;
};

}  // namespace lumafen::test
