// The helpers end with the program that started them: killed with it while they
// work, and refusing to begin when it has already gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/zip_fixtures.h"
#include "tree_snapshot.h"

extern char** environ;

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For the span of one test, helpers orphaned beneath this process become its own
// children, so that their end can be awaited and their status read.
class AdoptOrphans {
 public:
  AdoptOrphans() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The wait status of child `pid` once it ends within `limit`; nothing while it runs on.
std::optional<int> awaitEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A shell that starts `program` with `args` in the background, prints its pid and
// becomes a sleep: the thread that started the helper lives on until killed.
struct Starter {
  pid_t shell = -1;
  pid_t helper = -1;
};

Starter startThroughShell(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv{"sh", "-c", "\"$0\" \"$@\" & echo $!; exec sleep 600", program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  Starter started;
  int error = ::posix_spawn(&started.shell, "/bin/sh", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (error == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (error != 0 || line.empty()) throw std::runtime_error("can't start the shell");
  started.helper = static_cast<pid_t>(std::stol(line));
  return started;
}

// The installer killed with SIGKILL while ditto unpacks: ditto must not write on.
// It is held stopped once it has begun (its target folder exists), so the job
// lasts as long as the test needs; the kernel's SIGKILL still ends it.
TEST(HelperLifetime, DittoEndsWhenTheProgramThatStartedItIsKilled) {
  TempFolder temp;
  writeCraftedZip(temp / "big.zip", {{"zeros", 0100644, "", 64 << 20}});
  AdoptOrphans adopt;
  Starter started = startThroughShell(
      helperProgram("ditto"), {"-x", "-k", (temp / "big.zip").string(), (temp / "out").string()});

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(temp / "out") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(started.helper, SIGSTOP), 0);
  ::kill(started.shell, SIGKILL);
  ASSERT_EQ(::waitpid(started.shell, nullptr, 0), started.shell);

  std::optional<int> status = awaitEnd(started.helper, 5s);
  if (!status) {
    ::kill(started.helper, SIGKILL);
    ::waitpid(started.helper, nullptr, 0);
  }
  ASSERT_TRUE(status) << "ditto still ran 5 s after the program that started it was killed";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
      << "ditto ended by itself (status " << *status << ") before it could be held";
}

// A helper whose parent died before the helper could ask to die with it has been
// adopted by another process; the parent it was meant for is named to it.
TEST(HelperLifetime, HelpersRefuseToStartWhenTheirParentHasGone) {
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"a.txt", 0100644, "a"}});
  writeFile(temp / "tagged", "x");
  const bool attributes = userAttributesWork(temp.path());
  if (attributes) setUserAttribute(temp / "tagged", "mark", "1");
  auto markKept = [&] {
    return !attributes || ::lgetxattr((temp / "tagged").c_str(), "user.mark", nullptr, 0) >= 0;
  };
  const std::string gone = "LUMAFEN_HELPER_PARENT=999999999";
  const std::string alive = "LUMAFEN_HELPER_PARENT=" + std::to_string(::getpid());

  ProgramResult result = runProgram(
      helperProgram("ditto"), {"-x", "-k", (temp / "a.zip").string(), (temp / "out").string()},
      {gone});
  expectOneLineFailure(result, "ditto", "the program that started it has ended");
  EXPECT_FALSE(fs::exists(temp / "out"));
  result = runProgram(helperProgram("xattr"), {"-d", "mark", (temp / "tagged").string()}, {gone});
  expectOneLineFailure(result, "xattr", "the program that started it has ended");
  EXPECT_TRUE(markKept());

  result = runProgram(helperProgram("ditto"),
                      {"-x", "-k", (temp / "a.zip").string(), (temp / "out").string()}, {alive});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(temp / "out/a.txt"), "a");
  result = runProgram(helperProgram("xattr"), {"-d", "mark", (temp / "tagged").string()}, {alive});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(!attributes || !markKept());
}

// The installer as the first process of a PID namespace (a container's entry point)
// names parent 1; its helpers work for it there. unshare makes the namespace; a
// shell is its first process and starts the helper as a child, as the installer would.
bool canMakePidNamespaces() {
  return ::geteuid() == 0 && runProgram("unshare", {"--pid", "--fork", "--mount-proc", "true"}).status == 0;
}

std::vector<std::string> asFirstProcess(std::vector<std::string> command) {
  std::vector<std::string> args{"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                                "\"$0\" \"$@\"; exit $?"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

TEST(HelperLifetime, HelpersWorkForTheFirstProcessOfANamespace) {
  if (!canMakePidNamespaces()) GTEST_SKIP() << "needs root and unshare to make a PID namespace";
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"a.txt", 0100644, "a"}});
  writeFile(temp / "tagged", "x");
  const std::vector<std::string> parentIsInit{"LUMAFEN_HELPER_PARENT=1"};
  const std::vector<std::string> uses[] = {
      {helperProgram("ditto"), "-x", "-k", (temp / "a.zip").string(), (temp / "out").string()},
      {helperProgram("ditto"), (temp / "out").string(), (temp / "copy").string()},
      {helperProgram("xattr"), "-dr", "mark", (temp / "tagged").string()},
  };
  for (const auto& use : uses) {
    ProgramResult result = runProgram("unshare", asFirstProcess(use), parentIsInit);
    EXPECT_EQ(result.status, 0) << use[1] << ": " << result.err;
  }
  EXPECT_EQ(readFile(temp / "copy/a.txt"), "a");
}

// A file of /proc, or nothing when its process has gone.
std::string procFile(const fs::path& file) {
  try {
    return readFile(file);
  } catch (const std::runtime_error&) {
    return "";
  }
}

// The process running `program` with `operand` among its arguments, or 0.
pid_t processOf(const std::string& program, const std::string& operand) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string commandLine = procFile(entry.path() / "cmdline");
    if (commandLine.rfind(program + '\0', 0) == 0 && commandLine.find(operand) != std::string::npos)
      return static_cast<pid_t>(std::stol(id));
  }
  return 0;
}

// When the namespace's first process dies, the kernel ends every process in it;
// a helper held stopped mid-work is no exception.
TEST(HelperLifetime, HelpersEndWithTheFirstProcessOfTheirNamespace) {
  if (!canMakePidNamespaces()) GTEST_SKIP() << "needs root and unshare to make a PID namespace";
  TempFolder temp;
  writeCraftedZip(temp / "big.zip", {{"zeros", 0100644, "", 64 << 20}});
  const std::string out = (temp / "out-of-namespace").string();
  std::vector<std::string> args{"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                                "LUMAFEN_HELPER_PARENT=1 \"$0\" -x -k \"$1\" \"$2\" & wait",
                                helperProgram("ditto"), (temp / "big.zip").string(), out};
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t unshare = -1;
  ASSERT_EQ(::posix_spawnp(&unshare, "unshare", nullptr, nullptr, pointers.data(), environ), 0);

  pid_t helper = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(helper && fs::exists(out)) && std::chrono::steady_clock::now() < deadline) {
    if (!helper) helper = processOf(helperProgram("ditto"), out);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(helper, 0) << "ditto never began";
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  ::kill(unshare, SIGKILL);
  ASSERT_EQ(::waitpid(unshare, nullptr, 0), unshare);

  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    const std::string stat = procFile("/proc/" + std::to_string(helper) + "/stat");
    const auto state = stat.rfind(')');
    ended = state == std::string::npos || stat.compare(state, 3, ") Z") == 0;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) ::kill(helper, SIGKILL);
  EXPECT_TRUE(ended) << "ditto still ran 5 s after the first process of its namespace was killed";
}

}  // namespace
}  // namespace lumafen::test
