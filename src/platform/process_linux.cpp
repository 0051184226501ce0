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

#include "build_config.h"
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

int runAndWait(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv = argumentVector(path, arguments);
  std::vector<std::string> environment = toolEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = 0;
  // Spawned from this thread, which then waits for it: a tool's parent-death signal
  // follows the thread that started it.
  std::unique_lock lock(runningMutex);
  int error = posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv.data(), envp.data());
  if (error != 0) throw fileError("Couldn't start", path, error);
  running.insert(pid);
  lock.unlock();
  int status = 0;
  int waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int waitError = errno;
  lock.lock();
  running.erase(pid);
  lock.unlock();
  if (waited < 0) throw fileError("Couldn't wait for", path, waitError);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return WEXITSTATUS(status);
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
  if (error != 0) throw fileError("Couldn't open", path, error);
  // Not reaped on purpose: the app is meant to outlive the installer, which ends
  // shortly after; an early exit leaves a zombie only until then.
}

std::string executablePath() {
  std::string path = readLink("/proc/self/exe");
  if (path.empty()) throw fileError("Couldn't read", "/proc/self/exe", errno);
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
