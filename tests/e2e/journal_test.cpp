// The entry each headless run sends to the journal, read back from a real
// systemd-journald. The test runs in a mount namespace of its own (it needs root)
// with empty /run and /var/log, so the journald it starts there takes the
// installer's entries on the usual socket and keeps them apart from the machine's.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "app/journal_entry.h"
#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LocalStore;
using test::ProgramResult;

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

/// Whether a mount made in this namespace stays in it: true when the mount that
/// holds the root is not shared with another namespace, which a scratch mount
/// shows (a mount made on a shared one is shared itself). For a root that is no
/// mount of its own and so cannot be made private, as in a chroot.
bool mountsStayHere() {
  char scratch[] = "/tmp/lumafen-mount-probe-XXXXXX";
  if (!mkdtemp(scratch)) return false;
  bool shared = true;
  if (mount("tmpfs", scratch, "tmpfs", 0, "size=4k") == 0) {
    // Each line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL-FIELDS] - ...
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (point == scratch) shared = line.substr(0, line.find(" - ")).find(" shared:") != std::string::npos;
    }
    umount(scratch);
  }
  rmdir(scratch);
  return !shared;
}

/// Why this process cannot have a journal of its own; "" once it has one.
std::string privateRunFolders() {
  if (geteuid() != 0) return "needs root for a mount namespace";
  if (access(kJournald, X_OK) != 0) return "systemd-journald is missing (Debian package systemd)";
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && !mountsStayHere())
    return "the root's mount is shared and cannot be made private here";
  // All of /var/log, so that whatever the machine's journald.conf says, the
  // journal's files land on these empty folders.
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0 || mount("tmpfs", "/var/log", "tmpfs", 0, "mode=755") != 0)
    return std::string("cannot mount the private folders: ") + strerror(errno);
  return "";
}

class JournalTest : public test::InstallerTest {
 protected:
  static void SetUpTestSuite() { *unavailable() = privateRunFolders(); }
  static std::string* unavailable() {
    static std::string why;
    return &why;
  }

  void SetUp() override {
    if (!unavailable()->empty()) GTEST_SKIP() << *unavailable();
    startJournal();
  }
  void TearDown() override {
    stopJournal();
    for (const char* folder : {"/run/log/journal", "/var/log/journal"})
      if (fs::is_directory(folder) && unavailable()->empty())
        for (const auto& item : fs::directory_iterator(folder)) fs::remove_all(item.path());
  }

  void startJournal() {
    // The sockets of the journald before are gone, so that waiting for them below
    // waits for this one.
    fs::remove_all("/run/systemd/journal");
    fs::create_directories("/run/systemd/journal");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(kJournald), nullptr};
    ASSERT_EQ(posix_spawn(&journald_, kJournald, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto listening = [] {
      for (const char* socket : {kJournalSocket, "/run/systemd/journal/stdout", "/run/systemd/journal/io.systemd.journal"})
        if (!fs::is_socket(socket)) return false;
      return true;
    };
    for (int i = 0; i < 1000 && !listening(); ++i) usleep(10000);
    ASSERT_TRUE(listening()) << "journald did not start";
  }
  void stopJournal() {
    if (journald_ <= 0) return;
    kill(journald_, SIGTERM);
    waitpid(journald_, nullptr, 0);
    journald_ = -1;
  }

  /// The installer's own entries (not its standard error's lines), oldest first.
  static std::vector<json> entries() {
    EXPECT_EQ(test::runProgram("/usr/bin/journalctl", {"--sync"}).status, 0);
    const ProgramResult read = test::runProgram(
        "/usr/bin/journalctl", {"--no-pager", "-o", "json", "SYSLOG_IDENTIFIER=lumafen-setup", "_TRANSPORT=journal"});
    std::vector<json> found;
    for (std::size_t at = 0; at < read.out.size();) {
      const std::size_t end = read.out.find('\n', at);
      found.push_back(json::parse(read.out.substr(at, end - at)));
      at = end == std::string::npos ? read.out.size() : end + 1;
    }
    return found;
  }

  static std::string idOf(RunEnd outcome) {
    for (const JournalMessage& message : journalMessages())
      if (message.outcome == outcome) return std::string(message.id);
    return "";
  }

  /// Runs the installer with its standard error on `standardError` and
  /// JOURNAL_STREAM set to `stream` (an empty one names no file).
  ProgramResult runWithStandardError(const std::string& storeBase, const std::vector<std::string>& arguments,
                                     int standardError, const std::string& stream) {
    std::vector<std::string> variables = environment(storeBase);
    variables.push_back("JOURNAL_STREAM=" + stream);
    const fs::path output = work_ / "out";
    const pid_t pid = startHeadless(arguments, variables, output.string(), standardError);
    const int status = waitFor(pid);
    return ProgramResult{status, test::readFile(output), ""};
  }

  static std::string streamOf(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }

  pid_t journald_ = -1;
};

TEST_F(JournalTest, EachRunSendsOneEntryThatSaysHowItEnded) {
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  const struct {
    const char* name;
    std::vector<std::string> store;
    std::vector<std::string> arguments;
    int exit;
    RunEnd outcome;
    json fields;
    std::vector<std::string> absent;
  } runs[] = {
      {"first install", {}, {}, 0, RunEnd::installed,
       {{"PRIORITY", "5"}, {"LUMAFEN_VERSION_AFTER", "1.0.0"}, {"LUMAFEN_MODE", "full"}, {"LUMAFEN_STATUS", "updated"},
        {"MESSAGE", "Lumafen 1.0.0 is installed at " + bundle + "."}},
       {"LUMAFEN_VERSION_BEFORE", "LUMAFEN_FAILURE"}},
      {"current", {}, {"--if-needed"}, 0, RunEnd::current,
       {{"PRIORITY", "6"}, {"LUMAFEN_VERSION_BEFORE", "1.0.0"}, {"LUMAFEN_VERSION_AFTER", "1.0.0"},
        {"LUMAFEN_BYTES_DOWNLOADED", "0"}},
       {"LUMAFEN_MODE", "LUMAFEN_FAILURE"}},
      {"held", {"--version", "1.1.0"}, {"--hold-at", "1.0.0"}, 0, RunEnd::held,
       {{"PRIORITY", "6"}, {"LUMAFEN_HELD_AT", "1.0.0"}, {"LUMAFEN_STATUS", "held"}, {"LUMAFEN_VERSION_AFTER", "1.0.0"},
        {"LUMAFEN_BYTES_DOWNLOADED", "0"}},
       {"LUMAFEN_MODE", "LUMAFEN_FAILURE"}},
      {"update", {"--version", "1.1.0"}, {}, 0, RunEnd::installed,
       {{"LUMAFEN_VERSION_BEFORE", "1.0.0"}, {"LUMAFEN_VERSION_AFTER", "1.1.0"}}, {}},
      {"failure", {"--store-status", "503"}, {}, 1, RunEnd::failed,
       {{"PRIORITY", "3"}, {"LUMAFEN_FAILURE", "The Lumafen Store answered 503. Try again later."},
        {"LUMAFEN_VERSION_BEFORE", "1.1.0"}, {"LUMAFEN_VERSION_AFTER", "1.1.0"}, {"LUMAFEN_BYTES_DOWNLOADED", "0"}},
       {"LUMAFEN_MODE"}},
  };
  std::size_t sent = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> store = run.store;
    if (!store.empty() && store[0] == "--version") store.insert(store.end(), {"--app", appWithVersion(store[1]).string()});
    LocalStore local(store);
    std::vector<std::string> arguments{"--log=journal", "--dest", dest.string()};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    const ProgramResult result = runHeadless(local.baseUrl(), arguments);
    EXPECT_EQ(result.status, run.exit) << result.out << result.err;
    const std::vector<json> all = entries();
    ASSERT_EQ(all.size(), ++sent) << "one entry for each run";
    const json& entry = all.back();
    EXPECT_EQ(entry["MESSAGE_ID"], idOf(run.outcome));
    EXPECT_EQ(entry["LUMAFEN_OUTCOME"], std::string(runEndWord(run.outcome)));
    EXPECT_EQ(entry["LUMAFEN_PATH"], bundle);
    EXPECT_EQ(entry["LUMAFEN_ARCH"], platform::chip());
    for (const auto& [name, value] : run.fields.items()) EXPECT_EQ(entry[name], value) << name;
    for (const auto& name : run.absent) EXPECT_FALSE(entry.contains(name)) << name;
  }
  // The download's length is the archive's, as the JSON line gives it.
  LocalStore local;
  const ProgramResult again = runHeadless(local.baseUrl(), {"--log=journal", "--json", "--dest", dest.string()});
  EXPECT_EQ(entries().back()["LUMAFEN_BYTES_DOWNLOADED"],
            std::to_string(json::parse(again.out)["bytes_downloaded"].get<std::uint64_t>()));
  expectNoLitter();
}

TEST_F(JournalTest, StandardErrorOnTheJournalIsEnoughAndAnotherFileIsNot) {
  // The stream a service's standard error is: connected by libsystemd, as the
  // service manager connects it, and named in JOURNAL_STREAM.
  const int journalStream = sd_journal_stream_fd("lumafen-setup", LOG_INFO, 1);
  ASSERT_GE(journalStream, 0) << strerror(-journalStream);
  const fs::path file = work_ / "stderr";
  const int plainFile = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(plainFile, 0);
  const struct {
    const char* name;
    int standardError;
    std::string stream;
    bool sent;
  } cases[] = {
      {"standard error is the journal", journalStream, streamOf(journalStream), true},
      {"a child whose standard error went elsewhere", plainFile, streamOf(journalStream), false},
      {"an empty JOURNAL_STREAM", journalStream, "", false},
      {"a malformed JOURNAL_STREAM", plainFile, streamOf(plainFile) + "x", false},
      {"the file JOURNAL_STREAM names", plainFile, streamOf(plainFile), true},
  };
  LocalStore store;
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result =
        runWithStandardError(store.baseUrl(), {"--dest", (work_ / "Applications").string()}, c.standardError, c.stream);
    EXPECT_EQ(result.status, 0);
    sent += c.sent;
    EXPECT_EQ(entries().size(), sent);
  }
  close(journalStream);
  close(plainFile);
}

TEST_F(JournalTest, AnEntryAskedForWithoutAJournalIsANoteNotAFailure) {
  stopJournal();
  fs::remove(kJournalSocket);
  LocalStore store;
  const fs::path dest = work_ / "Applications";
  const ProgramResult result = runHeadless(store.baseUrl(), {"--log=journal", "--dest", dest.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, okLine(dest));
  EXPECT_EQ(result.err,
            "lumafen-setup: Couldn't send the run's entry to the journal: no journal runs on this system.\n");
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
