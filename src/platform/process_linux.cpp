#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"

extern char** environ;

namespace lumafen::platform {

namespace {

// argv for posix_spawn: the program's name first, then the arguments, then null.
std::vector<char*> argumentVector(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The environment of a helper tool: the installer's own, plus the installer's
// process id, by which the tool knows that its parent is still the one that
// started it (a tool that finds it gone ends at once).
std::vector<std::string> toolEnvironment() {
  static const std::string kName = "LUMAFEN_HELPER_PARENT=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(kName)) entries.emplace_back(*entry);
  }
  entries.push_back(kName + std::to_string(getpid()));
  return entries;
}

// Started programs get the default signal state, whatever the installer blocks.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short extraFlags = 0) {
    posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The tools being waited for, so that an orderly end can stop them first.
std::mutex runningMutex;
std::set<pid_t> running;

std::string readLink(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0 || n == static_cast<ssize_t>(sizeof target)) return "";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

// The tool's standard error as it arrives: complete lines are passed on, one line
// behind, so that the last line can be kept back. Lines are bounded in what is kept.
class LastLineKeeper {
 public:
  static constexpr std::size_t kLineLimit = 4096;

  void take(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        if (!partial_.empty()) {
          passOn(held_);
          held_ = std::exchange(partial_, {});
        }
        continue;
      }
      if (partial_.size() < kLineLimit) partial_ += data[i];
    }
  }

  /// At the end: the line kept back (a final line without a line feed counts).
  std::string finish() {
    if (!partial_.empty()) {
      passOn(held_);
      held_ = std::exchange(partial_, {});
    }
    return std::exchange(held_, {});
  }

  static void passOn(const std::string& line) {
    if (line.empty()) return;
    const std::string whole = line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, whole.data(), whole.size());
    (void)ignored;
  }

 private:
  std::string held_;
  std::string partial_;
};

int spawnAndWait(const std::string& path, const std::vector<std::string>& arguments, int errorPipe[2],
                 LastLineKeeper* keeper) {
  std::vector<char*> argv = argumentVector(path, arguments);
  std::vector<std::string> environment = toolEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  SpawnAttributes attributes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errorPipe) posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  pid_t pid = 0;
  // Spawned from this thread, which then waits for it: a tool's parent-death signal
  // follows the thread that started it.
  std::unique_lock lock(runningMutex);
  int error = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (errorPipe) ::close(errorPipe[1]);
  if (error != 0) {
    if (errorPipe) ::close(errorPipe[0]);
    throw fileError(text("Couldn't start %s"), path, error);
  }
  running.insert(pid);
  lock.unlock();
  if (errorPipe) {
    // Until the tool (and whatever it left holding the pipe) has closed it.
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keeper->take(buffer, static_cast<std::size_t>(n));
    }
    ::close(errorPipe[0]);
  }
  int status = 0;
  int waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int waitError = errno;
  lock.lock();
  running.erase(pid);
  lock.unlock();
  if (waited < 0) throw fileError(text("Couldn't wait for %s"), path, waitError);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int runAndWait(const std::string& path, const std::vector<std::string>& arguments) {
  return spawnAndWait(path, arguments, nullptr, nullptr);
}

int runAndWait(const std::string& path, const std::vector<std::string>& arguments, std::string& lastErrorLine) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw fileError(text("Couldn't start %s"), path, errno);
  LastLineKeeper keeper;
  const int status = spawnAndWait(path, arguments, errorPipe, &keeper);
  std::string last = keeper.finish();
  if (status == 0) {
    LastLineKeeper::passOn(last);
    lastErrorLine.clear();
  } else {
    lastErrorLine = std::move(last);
  }
  return status;
}

void endRunningTools() {
  std::lock_guard lock(runningMutex);
  for (pid_t pid : running) {
    kill(pid, SIGTERM);
    // Wait for its end without reaping it: its waiting thread still collects it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
}

void startDetached(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  std::vector<char*> argv = argumentVector(path, {});
  pid_t pid = 0;
  int error = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw fileError(text("Couldn't open %s"), path, error);
  // Not reaped on purpose: the app is meant to outlive the installer, which ends
  // shortly after; an early exit leaves a zombie only until then.
}

std::string executablePath() {
  std::string path = readLink("/proc/self/exe");
  if (path.empty()) throw fileError(text("Couldn't read %s"), "/proc/self/exe", errno);
  return path;
}

bool isRunnable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {
/// `name` in the folder at `fromProgram`, relative to the running program's folder.
std::string besideProgram(const char* fromProgram, const std::string& name) {
  const std::string program = executablePath();
  const std::string folder = program.substr(0, program.find_last_of('/'));
  return normalPath(folder + "/" + fromProgram + "/" + name);
}
}  // namespace

std::string helperPath(const std::string& name) { return besideProgram(build::kHelpersFromProgram, name); }

std::string libraryPath(const std::string& name) { return besideProgram(build::kLibrariesFromProgram, name); }

std::string localeFolder() {
  const std::string program = executablePath();
  return normalPath(program.substr(0, program.find_last_of('/')) + "/" + build::kLocalesFromProgram);
}

std::string bundleOfExecutable(const std::string& executable) {
  static const std::string kMarker = ".app/Contents/MacOS/";
  auto at = executable.rfind(kMarker);
  if (at == std::string::npos) return "";
  return executable.substr(0, at + 4);
}

std::vector<std::string> runningBundles() {
  std::vector<std::string> bundles;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return bundles;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0') continue;
    std::string bundle = bundleOfExecutable(readLink(std::string("/proc/") + entry->d_name + "/exe"));
    if (!bundle.empty()) bundles.push_back(bundle);
  }
  return bundles;
}

}  // namespace lumafen::platform
