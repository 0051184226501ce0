// The built installer against hostile peers and environments: each fault ends in
// its stage's sentence, the destination as it was, and nothing left behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/installer_test.h"
#include "support/certificates.h"
#include "support/local_store.h"
#include "support/zip_fixtures.h"
#include "platform/folder_lock.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;
using test::TempFolder;
using test::ZipEntrySpec;

const std::string kCantReach =
    "failed: Can't reach the Lumafen Store. Check your internet connection and try again.\n";
const std::string kDidntFinish =
    "failed: The download didn't finish. Check your internet connection and try again. (";

/// The "state" and "parent" fields of /proc/PID/stat; state '\0' when it is gone.
std::pair<char, pid_t> processStatus(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName == std::string::npos) return {'\0', 0};
  std::istringstream fields(text.substr(afterName + 1));
  char state = '\0';
  pid_t parent = 0;
  fields >> state >> parent;
  return {state, parent};
}

/// A live process (not a zombie).
bool runs(pid_t pid) {
  const char state = processStatus(pid).first;
  return state != '\0' && state != 'Z';
}

/// The child of `parent` whose command name is `name`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    const pid_t pid = std::stoi(id);
    if (command == name && processStatus(pid).second == parent) return pid;
  }
  return 0;
}

class FaultsTest : public test::InstallerTest {
 protected:
  ProgramResult install(const std::string& storeBase, const std::vector<std::string>& extraEnvironment = {}) {
    return runHeadless(storeBase, {"--dest", destination().string()}, extraEnvironment);
  }
  /// Installs from a store that serves an archive of exactly `entries`.
  ProgramResult installCrafted(const std::vector<ZipEntrySpec>& entries) {
    const fs::path archive = fixtures_ / "crafted.zip";
    fs::remove(archive);
    test::writeCraftedZip(archive, entries);
    LocalStore store({"--zip", archive.string()});
    return install(store.baseUrl());
  }
  fs::path destination() const { return work_ / "Applications"; }
  std::string okLine() const { return InstallerTest::okLine(destination()); }
  // A bundle in the destination that a failed run must leave exactly as it was.
  void putEarlierCopy() { test::writeFile(destination() / "Lumafen.app/Contents/MacOS/Lumafen", "earlier"); }
  void expectEarlierCopyIntact() const {
    EXPECT_EQ(test::readFile(destination() / "Lumafen.app/Contents/MacOS/Lumafen"), "earlier");
    for (const auto& entry : fs::directory_iterator(destination()))
      EXPECT_TRUE(entry.path().filename() == "Lumafen.app" || entry.path().filename() == ".Lumafen.app.previous")
          << entry.path() << " was left in the destination";
  }

  TempFolder fixtures_;
};

TEST_F(FaultsTest, MisbehavingArchiveServers) {
  putEarlierCopy();
  const struct {
    std::vector<std::string> store;
    bool succeeds;
  } cases[] = {
      {{"--store-delay-ms", "1500"}, true},  // slow, but well within the store's time-out
      {{"--redirect"}, true},
      {{"--no-length"}, true},
      {{"--drop-after", "5000"}, false},
      {{"--short-body", "5000"}, false},  // fewer bytes than its Content-Length
      {{"--redirect-loop"}, false},
  };
  for (const auto& c : cases) {
    LocalStore store(c.store);
    ProgramResult result = install(store.baseUrl());
    if (c.succeeds) {
      EXPECT_EQ(result.out, okLine()) << c.store[0];
      EXPECT_EQ(result.status, 0);
      putEarlierCopy();
      fs::remove_all(destination() / "Lumafen.app/Contents/Frameworks");
      fs::remove_all(destination() / "Lumafen.app/Contents/Resources");
      fs::remove(destination() / "Lumafen.app/Contents/Info.plist");
    } else {
      EXPECT_EQ(result.out.rfind(kDidntFinish, 0), 0u) << c.store[0] << ": " << result.out;
      EXPECT_EQ(result.status, 1);
      expectEarlierCopyIntact();
    }
    expectNoLitter();
  }
}

TEST_F(FaultsTest, TlsIsVerifiedEndToEnd) {
  const test::CertificateFiles good = test::makeCertificates(fixtures_ / "good", "127.0.0.1");
  const test::CertificateFiles otherHost = test::makeCertificates(fixtures_ / "other", "store.example");
  const test::CertificateFiles expired = test::makeCertificates(fixtures_ / "expired", "127.0.0.1", true);
  const test::CertificateFiles stranger = test::makeCertificates(fixtures_ / "stranger", "127.0.0.1");

  {
    LocalStore store({"--tls-cert", good.certificate.string(), "--tls-key", good.key.string()});
    ASSERT_EQ(store.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
    ProgramResult trusted = install(store.baseUrl(), {"SSL_CERT_FILE=" + good.ca.string()});
    EXPECT_EQ(trusted.out, okLine()) << trusted.err;
    // The same server, with only the system's CAs: not trusted.
    fs::remove_all(destination());
    ProgramResult untrusted = install(store.baseUrl(), {"SSL_CERT_FILE=" + stranger.ca.string()});
    EXPECT_EQ(untrusted.out, kCantReach);
  }
  for (const auto* bad : {&otherHost, &expired}) {
    LocalStore store({"--tls-cert", bad->certificate.string(), "--tls-key", bad->key.string()});
    ProgramResult result = install(store.baseUrl(), {"SSL_CERT_FILE=" + bad->ca.string()});
    EXPECT_EQ(result.out, kCantReach) << bad->certificate;
    EXPECT_EQ(result.status, 1);
  }
  {
    // A trusted store that sends the download to a server whose certificate names another host.
    LocalStore archives({"--tls-cert", otherHost.certificate.string(), "--tls-key", otherHost.key.string()});
    test::writeFile(fixtures_ / "answer.json",
                    R"({"currentVersion":"1.0.0","assets":[{"os":"macos","arch":")" + platform::chip() +
                        R"(","package":"app-zip","url":")" + archives.baseUrl() + "/downloads/lumafen-1.0.0-" +
                        platform::chip() + R"(.zip","sha256":")" + std::string(64, 'a') + R"("}]})");
    LocalStore store({"--store-body", (fixtures_ / "answer.json").string()});
    ProgramResult result = install(store.baseUrl(), {"SSL_CERT_FILE=" + otherHost.ca.string()});
    EXPECT_EQ(result.out.rfind(kDidntFinish, 0), 0u) << result.out;
  }
  EXPECT_FALSE(fs::exists(destination()));
  expectNoLitter();
}

TEST_F(FaultsTest, HostileArchiveEntriesAreRefusedOrDisarmed) {
  const ZipEntrySpec app{"Lumafen.app/Contents/MacOS/Lumafen", 0100755, "#!/bin/sh\n"};
  const fs::path outside = tmp_.path().parent_path() / ("lumafen-escape-" + std::to_string(getpid()));
  const struct {
    const char* name;
    std::vector<ZipEntrySpec> entries;
  } refused[] = {
      {"parent", {app, {"Lumafen.app/../../escaped", 0100644, "x"}}},
      {"absolute", {app, {outside.string(), 0100644, "x"}}},
      {"link out, then a file through it",
       {app, {"Lumafen.app/Contents/out", 0120777, outside.parent_path().string()}, {"Lumafen.app/Contents/out/" + outside.filename().string(), 0100644, "x"}}},
      {"device", {app, {"Lumafen.app/Contents/dev", 020644, ""}}},
  };
  putEarlierCopy();
  for (const auto& c : refused) {
    ProgramResult result = installCrafted(c.entries);
    EXPECT_EQ(result.out, "failed: ditto failed (1).\n") << c.name;
    // The helper's reason, once, as the installer's own note.
    EXPECT_TRUE(result.err.starts_with("lumafen-setup: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find("ditto: "), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "escaped")) << c.name;
    expectEarlierCopyIntact();
    expectNoLitter();
  }

  // Set-user-ID and set-group-ID bits never reach the installed app.
  const fs::path archive = fixtures_ / "setuid.zip";
  test::writeCraftedZip(archive, {{"Lumafen.app/Contents/MacOS/Lumafen", 0106755, "#!/bin/sh\n"}});
  LocalStore store({"--zip", archive.string()});
  ProgramResult result = install(store.baseUrl());
  ASSERT_EQ(result.out, okLine());
  struct stat info {};
  ASSERT_EQ(stat((destination() / "Lumafen.app/Contents/MacOS/Lumafen").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  expectNoLitter();
}

// An archive whose app is a link (or whose Contents or Contents/MacOS is one) would
// put a link into the destination, or replace the earlier copy with itself.
TEST_F(FaultsTest, UnpackedAppMustBeRealFolders) {
  const fs::path elsewhere = fixtures_ / "Elsewhere.app";
  test::writeFile(elsewhere / "Contents/MacOS/Lumafen", "not from the archive");
  const std::string macos = (elsewhere / "Contents/MacOS").string();
  const struct {
    const char* name;
    std::vector<ZipEntrySpec> entries;
  } cases[] = {
      {"app links to the earlier copy", {{"Lumafen.app", 0120777, (destination() / "Lumafen.app").string()}}},
      {"app links to its own folder", {{"Lumafen.app", 0120777, "."}}},
      {"app links elsewhere", {{"Lumafen.app", 0120777, elsewhere.string()}}},
      {"Contents links elsewhere", {{"Lumafen.app/", 040755, ""}, {"Lumafen.app/Contents", 0120777, (elsewhere / "Contents").string()}}},
      {"MacOS links elsewhere", {{"Lumafen.app/Contents/", 040755, ""}, {"Lumafen.app/Contents/MacOS", 0120777, macos}}},
      {"MacOS missing", {{"Lumafen.app/Contents/Info.plist", 0100644, "<plist/>"}}},
      {"no entries at all", {}},
  };
  putEarlierCopy();
  for (const auto& c : cases) {
    ProgramResult result = installCrafted(c.entries);
    EXPECT_EQ(result.out, "failed: The download has no Lumafen app inside. Try again.\n") << c.name;
    EXPECT_FALSE(fs::is_symlink(destination() / "Lumafen.app")) << c.name;
    expectEarlierCopyIntact();
    expectNoLitter();
  }
}

// However a store's answer is shaped, reading it costs little: too long, too deep
// or too many values is unreadable, whether announced or sent without a length.
TEST_F(FaultsTest, OversizedStoreAnswersAreUnreadable) {
  const std::string unreadable = "failed: The Lumafen Store sent an answer the installer can't read.\n";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"100 MB of [", std::string(100'000'000, '[')},
      {"100 MB of blanks", std::string(100'000'000, ' ') + "{}"},
      {"deep within the size", "{\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}"},
  };
  for (const auto& c : cases) {
    test::writeFile(fixtures_ / "answer.json", c.body);
    LocalStore store({"--store-body", (fixtures_ / "answer.json").string()});
    ProgramResult result = install(store.baseUrl());
    EXPECT_EQ(result.out, unreadable) << c.name;
  }
  EXPECT_FALSE(fs::exists(destination()));
  expectNoLitter();
}

// A version or a path from outside never adds a line, nor a terminal control.
TEST_F(FaultsTest, ResultLineStaysOneLine) {
  LocalStore store({"--version", "1.0\nok 6.6.6 x64 /forged\x1b[2K"});
  ProgramResult result = install(store.baseUrl());
  EXPECT_EQ(result.out, "ok 1.0\\nok\\x206.6.6\\x20x64\\x20/forged\\x1B[2K " + platform::chip() + " " +
                            (destination() / "Lumafen.app").string() + "\n");
  EXPECT_EQ(result.status, 0);
}

// Any user can lock a folder they can read: such a lock, on the shared temporary
// folder or on the destination, never stalls a run. Runs into one destination
// take turns through a file there that only its writers can open; another
// installer's turn is waited for a while, then the run says why it gives up.
TEST_F(FaultsTest, LocksHeldByOthersNeverStallARun) {
  struct HeldLock {
    explicit HeldLock(const fs::path& folder) : fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
      EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    ~HeldLock() { close(fd); }
    int fd;
  };
  LocalStore store;
  {
    HeldLock temporary(tmp_.path());
    HeldLock destinationFolder((fs::create_directories(destination()), destination()));
    const auto began = std::chrono::steady_clock::now();
    ProgramResult result = install(store.baseUrl());
    EXPECT_EQ(result.out, okLine()) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  }
  putEarlierCopy();
  {
    auto turn = platform::TurnLock::take(destination().string(), ".lumafen-setup.lock", std::chrono::seconds(1));
    ASSERT_TRUE(turn);
    const auto began = std::chrono::steady_clock::now();
    ProgramResult result = install(store.baseUrl());
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(result.out, "failed: Another installer is putting Lumafen into " + destination().string() +
                              ". Try again when it has finished.\n");
  }
  expectEarlierCopyIntact();
  expectNoLitter();
}

// The turn's file opens only for those who may write the destination: a user who
// may only read it can neither open the file nor hold the turn.
TEST_F(FaultsTest, OnlyWritersOfTheDestinationCanHoldItsTurn) {
  if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  const struct {
    fs::perms mode;
    bool othersMayHold;
  } cases[] = {
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       false},
      {fs::perms::all, true},
  };
  fs::permissions(work_.path(), fs::perms::all);
  for (const auto& c : cases) {
    fs::create_directories(destination());
    fs::permissions(destination(), c.mode);
    auto turn = platform::TurnLock::take(destination().string(), ".lumafen-setup.lock", std::chrono::seconds(1));
    ASSERT_TRUE(turn);
    // flock -n: 9 at once when the lock is held, 66 when the file cannot be opened.
    ProgramResult reader = test::runProgram(
        "/usr/sbin/runuser", {"-u", "nobody", "--", "flock", "-n", "-E", "9", turn->path(), "true"});
    EXPECT_EQ(reader.status, c.othersMayHold ? 9 : 66) << reader.err;
    EXPECT_EQ(reader.err.find("Permission denied") != std::string::npos, !c.othersMayHold) << reader.err;
    const std::string path = turn->path();
    turn.reset();
    EXPECT_FALSE(fs::exists(path)) << "the turn's file outlived the turn";
  }
}

// The installer as the first process of a PID namespace (a container's entry
// point): its helpers work for it, and the run installs.
TEST_F(FaultsTest, InstallsAsTheFirstProcessOfANamespace) {
  if (geteuid() != 0 || test::runProgram("unshare", {"--pid", "--fork", "--mount-proc", "true"}).status != 0)
    GTEST_SKIP() << "needs root and unshare to make a PID namespace";
  LocalStore store;
  ProgramResult result =
      test::runProgram("unshare", {"--pid", "--fork", "--mount-proc", "--kill-child", test::kInstaller, "--headless",
                                   "--dest", destination().string()},
                       environment(store.baseUrl()));
  EXPECT_EQ(result.out, okLine()) << result.err;
  EXPECT_EQ(result.status, 0);
  expectNoLitter();
}

// A result line that cannot go out is no silent exit: standard error says so,
// and whether the app was installed.
TEST_F(FaultsTest, ResultLineThatCannotBeWritten) {
  const std::string cantWrite = "Couldn't write the result line to standard output (";
  const struct {
    std::string redirect, reason;
  } cases[] = {{">/dev/full", "No space left on device"}, {">&-", "it is closed"}};
  LocalStore store;
  for (const auto& c : cases) {
    ProgramResult result = test::runProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" " + c.redirect, test::kInstaller, "--headless", "--dest", destination().string()},
        environment(store.baseUrl()));
    EXPECT_EQ(result.status, 1) << c.redirect;
    EXPECT_EQ(result.err, cantWrite + c.reason + "). Lumafen 1.0.0 was installed at " +
                              (destination() / "Lumafen.app").string() + ".\n");
    EXPECT_TRUE(fs::is_directory(destination() / "Lumafen.app/Contents/MacOS"));
    fs::remove_all(destination());

    ProgramResult failed = test::runProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" " + c.redirect, test::kInstaller, "--headless", "--dest", destination().string()},
        environment("http://127.0.0.1:9"));
    EXPECT_EQ(failed.status, 1);
    // After the note with the transport's own reason.
    EXPECT_TRUE(failed.err.ends_with(cantWrite + c.reason + "). Lumafen was not installed: " +
                                     kCantReach.substr(std::string("failed: ").size())))
        << failed.err;
  }
  EXPECT_FALSE(fs::exists(destination()));
  expectNoLitter();
}

/// Runs the installer headless with `arguments` and standard output a pipe whose
/// reader has already gone, with the default action for SIGPIPE whatever this
/// process does with it; gives the exit status (128 + the signal that ended it)
/// and standard error.
std::pair<int, std::string> intoAPipeWithoutReader(const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment, const fs::path& err) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::close(ends[0]);
  std::vector<std::string> argvText{test::kInstaller, "--headless"};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText(environment);
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, test::kInstaller.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (error != 0) throw std::runtime_error("cannot start the installer");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), test::readFile(err)};
}

// A reader that has gone (a pipe into a program that ended early) is no silent
// death by SIGPIPE: the run says on standard error what became of the install.
TEST_F(FaultsTest, ResultLineIntoAPipeWhoseReaderHasGone) {
  const std::string cantWrite = "Couldn't write the result line to standard output (Broken pipe). ";
  LocalStore store;
  const auto [status, err] =
      intoAPipeWithoutReader({"--dest", destination().string()}, environment(store.baseUrl()), work_ / "err");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, cantWrite + "Lumafen 1.0.0 was installed at " + (destination() / "Lumafen.app").string() + ".\n");
  EXPECT_TRUE(fs::is_directory(destination() / "Lumafen.app/Contents/MacOS"));
  fs::remove_all(destination());

  const auto [failedStatus, failedErr] = intoAPipeWithoutReader({"--dest", destination().string(), "--json"},
                                                                environment("http://127.0.0.1:9"), work_ / "err");
  EXPECT_EQ(failedStatus, 1);
  EXPECT_TRUE(failedErr.ends_with(cantWrite + "Lumafen was not installed: " +
                                  kCantReach.substr(std::string("failed: ").size())))
      << failedErr;
  EXPECT_FALSE(fs::exists(destination()));

  // A check that found its answer says what it found.
  const auto [checkStatus, checkErr] =
      intoAPipeWithoutReader({"--dest", destination().string(), "--check"}, environment(store.baseUrl()), work_ / "err");
  EXPECT_EQ(checkStatus, 1);
  EXPECT_EQ(checkErr, cantWrite + "The check found: Lumafen is not installed at " +
                          (destination() / "Lumafen.app").string() + "; the store's current release is 1.0.0.\n");
  expectNoLitter();
}

// An earlier copy holding a file the system will not remove (immutable): the new
// copy is installed and the earlier one kept; once a later update must remove it,
// a note names what stays and why, and later runs do not add another leftover each time.
TEST_F(FaultsTest, EarlierCopyThatCannotBeRemoved) {
  const fs::path mounted = work_ / "immutable";
  fs::create_directories(mounted);
  if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  const fs::path folder = mounted / "Applications";
  const fs::path locked = folder / "Lumafen.app/Contents/locked";
  test::writeFile(locked, "x");
  if (access("/usr/bin/chattr", X_OK) != 0 || test::runProgram("/usr/bin/chattr", {"+i", locked.string()}).status != 0)
    GTEST_SKIP() << "this file system cannot mark a file immutable";
  struct Unlock {
    fs::path folder;
    ~Unlock() {
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "locked") test::runProgram("/usr/bin/chattr", {"-i", entry.path().string()});
    }
  } unlock{folder};

  LocalStore store;
  for (int run = 0; run < 3; ++run) {
    ProgramResult result = runHeadless(store.baseUrl(), {"--dest", folder.string()});
    ASSERT_EQ(result.out, InstallerTest::okLine(folder)) << result.err;
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "Lumafen.app" && entry.path().filename() != ".Lumafen.app.previous")
        leftovers.push_back(entry.path().string());
    // The first update keeps the copy to go back to; the next one must remove it.
    if (run == 0) {
      EXPECT_TRUE(leftovers.empty());
      EXPECT_TRUE(fs::exists(folder / ".Lumafen.app.previous/Contents/locked"));
      EXPECT_EQ(result.err, "");
      continue;
    }
    ASSERT_EQ(leftovers.size(), 1u) << "run " << run;
    EXPECT_TRUE(fs::exists(leftovers[0] + "/Contents/locked"));
    EXPECT_EQ(result.err, "lumafen-setup: An earlier copy of Lumafen stays at " + leftovers[0] + ": Couldn't remove " +
                              leftovers[0] + ": Operation not permitted. Remove it by hand; each install tries again.\n")
        << "run " << run;
  }
  expectNoLitter();
}

// A small app needs little room: the reserve kept free grows with what is unpacked.
TEST_F(FaultsTest, SmallAppInstallsWithLittleRoomInTheTemporaryFolder) {
  const fs::path small = work_ / "small-tmp";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path archive = fixtures_ / "small.zip";
  test::writeCraftedZip(archive, {{"Lumafen.app/Contents/MacOS/Lumafen", 0100755, "#!/bin/sh\n"},
                                  {"Lumafen.app/Contents/Resources/data", 0100644, std::string(48 << 10, 'd')}});
  LocalStore store({"--zip", archive.string()});
  ProgramResult result = install(store.baseUrl(), {"TMPDIR=" + small.string()});
  EXPECT_EQ(result.out, okLine()) << result.err;
  EXPECT_TRUE(fs::is_empty(small));
}

// Archives that would fill the temporary folder are refused before a byte is
// unpacked: by the sizes their headers declare, or, where a header lies, by
// stopping each entry at the size it declared.
TEST_F(FaultsTest, ZipBombsNeverFillTheTemporaryFolder) {
  struct statvfs disk {};
  ASSERT_EQ(statvfs(tmp_.path().c_str(), &disk), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  const ZipEntrySpec app{"Lumafen.app/Contents/MacOS/Lumafen", 0100755, "#!/bin/sh\n"};
  // Gigabytes beyond the free space, deflated (a stored entry's size is its data's).
  std::vector<ZipEntrySpec> declaresTooMuch{app};
  for (std::uint64_t claimed = 0; claimed <= free; claimed += 0xfffff000u)
    declaresTooMuch.push_back({"Lumafen.app/Contents/part" + std::to_string(declaresTooMuch.size()), 0100644, "", 1, 0xfffff000u});
  std::vector<ZipEntrySpec> liesAboutItsSize{app, {"Lumafen.app/Contents/zeros", 0100644, "", 64 << 20, 4096}};
  putEarlierCopy();
  for (const std::vector<ZipEntrySpec>* entries : {&declaresTooMuch, &liesAboutItsSize}) {
    ProgramResult result = installCrafted(*entries);
    EXPECT_EQ(result.out, "failed: ditto failed (1).\n");
    expectEarlierCopyIntact();
    expectNoLitter();
  }
}

TEST_F(FaultsTest, HundredThousandTinyFiles) {
  const fs::path archive = fixtures_ / "many.zip";
  ProgramResult made = test::runProgram(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    exe = zipfile.ZipInfo('Lumafen.app/Contents/MacOS/Lumafen'); exe.external_attr = 0o100755 << 16
    z.writestr(exe, '#!/bin/sh\n')
    for i in range(100000):
        z.writestr('Lumafen.app/Contents/Resources/%03d/%d.txt' % (i % 500, i), str(i))
)", archive.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  LocalStore store({"--zip", archive.string()});

  // An installer killed while its helper unpacks takes the helper with it; the
  // next run sweeps what the two left.
  pid_t installer = startHeadless({"--dest", destination().string()}, environment(store.baseUrl()));
  pid_t helper = 0;
  for (int i = 0; i < 3000 && !(helper = childNamed(installer, "ditto")); ++i) usleep(5000);
  ASSERT_NE(helper, 0) << "the unpacking never began";
  kill(installer, SIGKILL);
  EXPECT_EQ(waitFor(installer), 128 + SIGKILL);
  for (int i = 0; i < 500 && runs(helper); ++i) usleep(10000);
  EXPECT_FALSE(runs(helper)) << "ditto went on after its installer died";

  ProgramResult result = install(store.baseUrl());
  ASSERT_EQ(result.out, okLine()) << result.err;
  EXPECT_EQ(test::readFile(destination() / "Lumafen.app/Contents/Resources/499/99999.txt"), "99999");
  expectNoLitter();
}

TEST_F(FaultsTest, UnwritableTemporaryFolder) {
  if (!canRunUnprivileged()) GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
  LocalStore store;
  // The unprivileged run may look into the temporary folder, but not write there.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ProgramResult result = runHeadlessUnprivileged(store.baseUrl(), {"--dest", destination().string()});
  EXPECT_EQ(result.status, 1);
  const std::string prefix = "failed: Couldn't create the folder " + tmp_.path().string() + "/lumafen-install-";
  EXPECT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
  EXPECT_NE(result.out.find(": Permission denied\n"), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(destination()));
  expectNoLitter();
}

// A run stopped while it copies the app into a folder it made removes that folder
// too: its line says nothing was changed, and nothing was.
TEST_F(FaultsTest, StoppedWhileCopyingTakesBackTheFolderItMade) {
  const fs::path other = work_ / "other";  // another file system: the app is copied, not moved
  fs::create_directories(other);
  if (mount("tmpfs", other.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{other};
  const fs::path archive = fixtures_ / "many.zip";
  ProgramResult made = test::runProgram(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    exe = zipfile.ZipInfo('Lumafen.app/Contents/MacOS/Lumafen'); exe.external_attr = 0o100755 << 16
    z.writestr(exe, '#!/bin/sh\n')
    for i in range(30000):
        z.writestr('Lumafen.app/Contents/Resources/%03d/%d.txt' % (i % 300, i), str(i))
)", archive.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  LocalStore store({"--zip", archive.string()});

  const fs::path output = work_ / "result";
  pid_t installer = startHeadless({"--dest", (other / "new/Applications").string()}, environment(store.baseUrl()),
                                  output.string());
  for (int i = 0; i < 60000 && !fs::exists(other / "new") && runs(installer); ++i) usleep(1000);
  ASSERT_TRUE(fs::exists(other / "new")) << "the destination was never made";
  kill(installer, SIGTERM);
  EXPECT_EQ(waitFor(installer), 128 + SIGTERM);
  EXPECT_EQ(test::readFile(output), "failed: The install was stopped before it finished; nothing was changed.\n");
  EXPECT_TRUE(fs::is_empty(other));
  expectNoLitter();
}

// A file system without room for the archive and its unpacked app fails as soon as
// the archive's length is known, naming the user's folder, before any of it is kept.
TEST_F(FaultsTest, NoRoomFailsBeforeTheDownloadNamingTheFolder) {
  const fs::path small = work_ / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  test::writeFile(small / "filler", std::string(256 * 1024 - 3 * 4096, 'f'));
  fs::create_directories(small / "tmp");
  test::writeFile(small / "Applications/Lumafen.app/Contents/MacOS/Lumafen", "earlier");

  LocalStore store;
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string start;
  } cases[] = {
      {{"--dest", (small / "Applications").string()}, {},
       "failed: There isn't room for Lumafen in " + (small / "Applications").string() + ": it needs at least "},
      {{"--dest", destination().string()}, {"TMPDIR=" + (small / "tmp").string()},
       "failed: There isn't room to download Lumafen: it needs at least "},
  };
  for (const auto& c : cases) {
    ProgramResult result = runHeadless(store.baseUrl(), c.arguments, c.environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with(c.start)) << result.out;
    EXPECT_EQ(result.out.find("lumafen-install-"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(fs::is_empty(small / "tmp"));
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(test::readFile(small / "Applications/Lumafen.app/Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(small / "Applications"), fs::directory_iterator()), 1);
  expectNoLitter();
}

// An archive sent without a length, from the store or from a plain-http mirror,
// is held as it arrives to the room the temporary folder has (the room check's
// reserve for unpacking it) and to the most the installer takes; one with a
// length above the most is refused before a byte is kept. Each failure leaves
// the earlier copy and nothing in the temporary folder.
TEST_F(FaultsTest, ArchiveWithoutLengthIsHeldToTheRoomAndTheMost) {
  std::string noise(6 << 20, '\0');  // does not compress: the archive is as large
  std::uint32_t state = 12345;
  for (char& byte : noise) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const fs::path tree = fixtures_ / "tree";
  test::writeFile(tree / "Lumafen.app/Contents/MacOS/Lumafen", "#!/bin/sh\n");
  fs::permissions(tree / "Lumafen.app/Contents/MacOS/Lumafen", fs::perms::owner_all, fs::perm_options::add);
  test::writeFile(tree / "Lumafen.app/Contents/Resources/noise", noise);
  const fs::path archive = fixtures_ / "large.zip";
  test::zipFolder(tree, archive, test::ZipTool::InfoZip);
  ASSERT_GT(fs::file_size(archive), 6u << 20);
  const fs::path small = work_ / "small-tmp";
  fs::create_directories(small);
  const bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") == 0;
  struct Unmount {
    fs::path path;
    bool mounted;
    ~Unmount() {
      if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{small, mounted};

  const std::string tooLarge =
      "failed: The download is larger than 2.0 MiB, the most the installer takes. If the release is really that "
      "large, set LUMAFEN_MAX_ARCHIVE_SIZE to a larger size.\n";
  const struct {
    const char* name;
    std::vector<std::string> store;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string out;  ///< the whole line, or its start when it does not end the line
  } cases[] = {
      {"no length, the store", {"--no-length"}, {}, {"LUMAFEN_MAX_ARCHIVE_SIZE=2M"}, tooLarge},
      {"no length, a mirror", {"--no-length"}, {"--mirror", ""}, {"LUMAFEN_MAX_ARCHIVE_SIZE=2M"}, tooLarge},
      {"a length above the most", {}, {}, {"LUMAFEN_MAX_ARCHIVE_SIZE=2M"}, tooLarge},
      {"no length, no room", {"--no-length"}, {}, {"TMPDIR=" + small.string()},
       "failed: There isn't room to download Lumafen: it needs at least "},
      {"no length, a larger most", {"--no-length"}, {}, {"LUMAFEN_MAX_ARCHIVE_SIZE=8MiB"}, okLine()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!mounted && c.environment[0].starts_with("TMPDIR=")) continue;  // no small tmpfs here
    putEarlierCopy();
    std::vector<std::string> store{"--zip", archive.string()};
    store.insert(store.end(), c.store.begin(), c.store.end());
    LocalStore server(store);
    std::vector<std::string> arguments{"--dest", destination().string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    if (arguments.back().empty()) arguments.back() = server.baseUrl();
    ProgramResult result = runHeadless(server.baseUrl(), arguments, c.environment);
    if (!c.out.ends_with("\n")) {
      EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out) << result.err;
    }
    if (c.out != okLine()) {
      EXPECT_EQ(result.status, 1);
      expectEarlierCopyIntact();
    } else {
      fs::remove_all(destination());
    }
    expectNoLitter();
    if (mounted) {
      EXPECT_TRUE(fs::is_empty(small));
    }
  }
}

}  // namespace
}  // namespace lumafen
