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

}  // namespace
}  // namespace lumafen::test
