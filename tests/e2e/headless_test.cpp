// The built installer, run headless against the local store: what a script sees.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;

// Every run gets a private HOME; its trailing slash must not reach any path printed.
class HeadlessTest : public test::InstallerTest {
 protected:
  ProgramResult install(const std::string& storeBase, const std::vector<std::string>& arguments,
                        const fs::path& workingFolder = {}) {
    return runHeadless(storeBase, arguments, {"HOME=" + home_.path().string() + "/"}, workingFolder);
  }
};

TEST_F(HeadlessTest, InstallsTheReleaseIntoANewFolder) {
  LocalStore store({"--version", "2.5.0"});
  const fs::path destination = work_ / "deep/new/Applications";
  ProgramResult result = install(store.baseUrl(), {"--dest", destination.string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, okLine(destination, "2.5.0"));

  const fs::path bundle = destination / "Lumafen.app";
  const fs::path executable = bundle / "Contents/MacOS/Lumafen";
  EXPECT_TRUE(fs::status(executable).permissions() == fs::status(LocalStore::sampleApp() / "Contents/MacOS/Lumafen").permissions());
  EXPECT_TRUE(fs::is_symlink(bundle / "Contents/Frameworks/LumafenKit.framework/Versions/Current"));
  EXPECT_EQ(test::readFile(bundle / "Contents/Info.plist"),
            test::readFile(LocalStore::sampleApp() / "Contents/Info.plist"));
  expectNoLitter();

  // The store saw exactly one request of the agreed form, then the download.
  auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/plugins/lumafen-store/collect/app-version");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Origin"), store.baseUrl());
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("User-Agent"), "Lumafen-Setup/1.0 (macOS quick installer)");
}

// The installed app gets a desktop entry the desktop accepts, replaced by every
// install; an entry that cannot be written is a note, never a failed install.
TEST_F(HeadlessTest, InstalledAppGetsADesktopEntry) {
  LocalStore store;
  const fs::path destination = work_ / "Applications";
  const fs::path entry = home_ / ".local/share/applications/lumafen.desktop";
  test::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Stale\nExec=/gone\n");
  ProgramResult result = install(store.baseUrl(), {"--dest", destination.string()});
  ASSERT_EQ(result.out, okLine(destination)) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string text = test::readFile(entry);
  const fs::path bundle = destination / "Lumafen.app";
  for (const std::string& line :
       {std::string("Name=Lumafen"), "Exec=\"" + (bundle / "Contents/MacOS/Lumafen").string() + "\"",
        "TryExec=" + (bundle / "Contents/MacOS/Lumafen").string(),
        "Icon=" + (bundle / "Contents/Resources/AppIcon.png").string()})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " missing from:\n" << text;
  ProgramResult check = test::runProgram("desktop-file-validate", {entry.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file stayed beside the entry";

  // The entry's folder is a file: installed all the same, with a note.
  fs::remove_all(entry.parent_path());
  test::writeFile(entry.parent_path(), "in the way");
  ProgramResult noted = install(store.baseUrl(), {"--dest", destination.string()});
  EXPECT_EQ(noted.status, 0);
  EXPECT_EQ(noted.out, okLine(destination));
  EXPECT_TRUE(noted.err.starts_with("lumafen-setup: The app is installed, but it has no menu entry: ")) << noted.err;
  expectNoLitter();
}

TEST_F(HeadlessTest, ReplacesAnEarlierCopyCompletely) {
  LocalStore store;
  const fs::path destination = work_ / "Applications";
  test::writeFile(destination / "Lumafen.app/Contents/Resources/only-in-the-old-copy", "old");
  test::writeFile(destination / "Neighbour.app/Contents/MacOS/Neighbour", "kept");
  ProgramResult result = install(store.baseUrl(), {"--dest", destination.string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_FALSE(fs::exists(destination / "Lumafen.app/Contents/Resources/only-in-the-old-copy"));
  EXPECT_TRUE(fs::exists(destination / "Lumafen.app/Contents/MacOS/Lumafen"));
  EXPECT_EQ(test::readFile(destination / "Neighbour.app/Contents/MacOS/Neighbour"), "kept");
  // No staging copy stays beside the bundle; the earlier copy is kept to go back to.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Lumafen.app.previous", "Lumafen.app", "Neighbour.app"}));
  EXPECT_TRUE(fs::exists(destination / ".Lumafen.app.previous/Contents/Resources/only-in-the-old-copy"));
  expectNoLitter();
}

TEST_F(HeadlessTest, DestinationFromTheCommandLine) {
  LocalStore store;
  // A relative folder counts from the working folder; "--dest" last means the default.
  ProgramResult relative = install(store.baseUrl(), {"--dest", "./apps//here"}, work_.path());
  ASSERT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(relative.out, okLine(work_ / "apps/here"));

  if (access("/Applications", W_OK) == 0) GTEST_SKIP() << "/Applications is writable here; the default would be it";
  ProgramResult fallback = install(store.baseUrl(), {"--dest"});
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_EQ(fallback.out, okLine(home_ / "Applications"));

  ProgramResult first = install(store.baseUrl(), {"--dest", (work_ / "one").string(), "--dest", (work_ / "two").string()});
  EXPECT_EQ(first.out, okLine(work_ / "one"));
  EXPECT_FALSE(fs::exists(work_ / "two"));
  expectNoLitter();
}

TEST_F(HeadlessTest, EveryStageFailsWithItsOwnSentence) {
  test::TempFolder fixtures;
  // An archive that holds the app only inside a subfolder.
  test::writeFile(fixtures / "tree/Sub/Lumafen.app/Contents/MacOS/Lumafen", "#!/bin/sh\n");
  ProgramResult zipped = test::runProgram("/bin/sh", {"-c", "cd \"$0\" && zip -qry ../nested.zip Sub", (fixtures / "tree").string()});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  test::writeFile(fixtures / "page.html", "<html><body>Maintenance</body></html>");
  const std::string otherChip = platform::chip() == "arm64" ? "x64" : "arm64";

  const struct {
    std::vector<std::string> store;
    std::string line;
  } cases[] = {
      {{"--store-status", "503"}, "failed: The Lumafen Store answered 503. Try again later.\n"},
      {{"--store-status", "204"}, "failed: The Lumafen Store answered 204. Try again later.\n"},
      {{"--store-body", (fixtures / "page.html").string()}, "failed: The Lumafen Store sent an answer the installer can't read.\n"},
      {{"--paused"}, "failed: Downloads are paused right now. Try again later.\n"},
      {{"--arch", otherChip}, "failed: The latest release has no build for this Mac yet.\n"},
      {{"--archive-status", "404"}, "failed: The download answered 404. Try again later.\n"},
      {{"--archive-status", "206"}, "failed: The download answered 206. Try again later.\n"},
      {{"--sha256", std::string(64, '0')}, "failed: The download doesn't match the Store's checksum. Try again.\n"},
      {{"--zip", (fixtures / "nested.zip").string()}, "failed: The download has no Lumafen app inside. Try again.\n"},
  };
  const fs::path destination = work_ / "Applications";
  for (const auto& c : cases) {
    LocalStore store(c.store);
    ProgramResult result = install(store.baseUrl(), {"--dest", destination.string()});
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.out, c.line);
    EXPECT_FALSE(fs::exists(destination)) << "a failed run created the destination: " << c.line;
    expectNoLitter();
  }
}

TEST_F(HeadlessTest, TransportFailures) {
  const fs::path destination = work_ / "Applications";
  {
    LocalStore dropping({"--drop-after", "20000"});
    ProgramResult result = install(dropping.baseUrl(), {"--dest", destination.string()});
    EXPECT_EQ(result.status, 1);
    const std::string prefix =
        "failed: The download didn't finish. Check your internet connection and try again. (";
    EXPECT_EQ(result.out.substr(0, prefix.size()), prefix) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - 2), ")\n") << result.out;
  }
  {
    // The sentence stays as it is; why goes to standard error as a note, naming the
    // host, or the proxy without its password.
    LocalStore closed;
    const std::string base = closed.baseUrl();
    const std::string port = base.substr(base.rfind(':') + 1);
    closed.stop();
    const struct {
      std::string base;
      std::vector<std::string> environment;
      std::string note;
    } cases[] = {
        {base, {}, "Nothing answered at 127.0.0.1 port " + port + " (Couldn't connect to server: "},
        {"https://127.0.0.1:" + port, {"https_proxy=http://bob:Pr0xyPass@127.0.0.1:" + port},
         "The proxy http://127.0.0.1:" + port + " is not reachable (Couldn't connect to server: "},
    };
    for (const auto& c : cases) {
      ProgramResult result = runHeadless(c.base, {"--dest", destination.string()}, c.environment);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "failed: Can't reach the Lumafen Store. Check your internet connection and try again.\n");
      EXPECT_TRUE(result.err.starts_with("lumafen-setup: " + c.note)) << result.err;
      EXPECT_TRUE(result.err.ends_with(").\n")) << result.err;
      EXPECT_EQ(result.err.find("Pr0xyPass"), std::string::npos) << result.err;
    }
  }
  EXPECT_FALSE(fs::exists(destination));
  expectNoLitter();
}

// A destination the user cannot make or write into fails once the store has
// answered, before the download, with a sentence that names the user's folder.
TEST_F(HeadlessTest, DestinationThatCannotWorkFailsBeforeTheDownload) {
  LocalStore store;
  test::writeFile(work_ / "file", "a file, not a folder");
  const struct {
    std::string destination;
    std::string line;
  } cases[] = {
      {(work_ / "file/Applications").string(), "failed: " + (work_ / "file").string() +
                                                   " isn't a folder, so Lumafen can't be installed into " +
                                                   (work_ / "file/Applications").string() + ".\n"},
      {(work_ / "file").string(), "failed: " + (work_ / "file").string() +
                                      " isn't a folder, so Lumafen can't be installed there.\n"},
  };
  for (const auto& c : cases) {
    ProgramResult result = install(store.baseUrl(), {"--dest", c.destination});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, c.line);
  }
  EXPECT_EQ(store.requests().size(), 2u) << "a store's answer per run, and no download";
  expectNoLitter();

  if (!canRunUnprivileged()) GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
  fs::permissions(tmp_.path(), fs::perms::all);
  fs::create_directories(work_ / "locked");
  fs::permissions(work_ / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::group_exec | fs::perms::others_exec);
  const std::string destination = (work_ / "locked/Applications").string();
  ProgramResult result = runHeadlessUnprivileged(store.baseUrl(), {"--dest", destination});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "failed: You can't write to " + (work_ / "locked").string() +
                            ", so Lumafen can't be installed into " + destination + ".\n");
  EXPECT_EQ(store.requests().size(), 3u) << "the unprivileged run downloaded";
  expectNoLitter();
}

TEST_F(HeadlessTest, StoppedBySignalsLeavesNothingBehind) {
  // The archive stalls after a few bytes, so the run is surely inside the download.
  LocalStore store({"--stall-after", "4096"});
  const fs::path destination = work_ / "Applications";
  test::writeFile(destination / "Lumafen.app/Contents/MacOS/Lumafen", "the earlier copy");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // The store serves every round: this run's two requests come on top of the earlier ones.
    const std::size_t before = store.requests().size();
    const fs::path output = work_ / "result";
    pid_t pid = startHeadless({"--dest", destination.string()}, environment(store.baseUrl()), output.string());
    // Wait until the workspace exists and the download has begun.
    for (int i = 0; i < 1000 && store.requests().size() < before + 2; ++i) usleep(10000);
    usleep(100000);
    kill(pid, signal);
    EXPECT_EQ(waitFor(pid), 128 + signal);
    // Exactly one result line, as for any other end.
    EXPECT_EQ(test::readFile(output), "failed: The install was stopped before it finished; nothing was changed.\n");
    expectNoLitter();
    EXPECT_EQ(test::readFile(destination / "Lumafen.app/Contents/MacOS/Lumafen"), "the earlier copy");
  }
}

TEST_F(HeadlessTest, NextRunSweepsLitterOfRunsThatDied) {
  LocalStore store;
  test::writeFile(tmp_ / "lumafen-install-0D1E4C3B-0000-4000-8000-000000000000/lumafen.zip", "partial");
  ProgramResult result = install(store.baseUrl(), {"--dest", (work_ / "Applications").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  expectNoLitter();
}

// SIGKILL runs nothing: what a killed run left, and what a replacement that died
// between its two renames left, the next run tidies (the earlier copy set aside is
// put back first, then replaced like any earlier copy).
TEST_F(HeadlessTest, NextRunTidiesWhatAKilledRunLeft) {
  const fs::path destination = work_ / "Applications";
  {
    LocalStore stalled({"--stall-after", "4096"});
    pid_t pid = startHeadless({"--dest", destination.string()}, environment(stalled.baseUrl()));
    for (int i = 0; i < 1000 && stalled.requests().size() < 2; ++i) usleep(10000);
    usleep(100000);
    kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
  }
  ASSERT_FALSE(fs::is_empty(tmp_.path())) << "the killed run should have left its workspace";
  test::writeFile(destination / ".Lumafen.app-2C0FFEE0-0000-4000-8000-000000000000-old/Contents/MacOS/Lumafen", "earlier");
  test::writeFile(destination / ".Lumafen.app-2C0FFEE1-0000-4000-8000-000000000000/Contents/half", "half a copy");

  LocalStore store;
  ProgramResult result = install(store.baseUrl(), {"--dest", destination.string()});
  ASSERT_EQ(result.out, okLine(destination)) << result.err;
  EXPECT_EQ(test::readFile(destination / "Lumafen.app/Contents/Info.plist"),
            test::readFile(LocalStore::sampleApp() / "Contents/Info.plist"));
  // The copy set aside came back, and the install kept it as the earlier copy.
  EXPECT_EQ(test::readFile(destination / ".Lumafen.app.previous/Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 2);
  expectNoLitter();
}

// The app started from the destination while the archive came in is not replaced
// under its feet: the check is made again just before the replacement.
TEST_F(HeadlessTest, AppStartedDuringTheDownloadIsNotReplaced) {
  LocalStore store({"--archive-delay-ms", "1500"});
  const fs::path destination = work_ / "Applications";
  const fs::path executable = destination / "Lumafen.app/Contents/MacOS/Lumafen";
  fs::create_directories(executable.parent_path());
  fs::copy_file("/bin/sleep", executable);
  const fs::path output = work_ / "out.txt";
  pid_t installer = startHeadless({"--dest", destination.string()}, environment(store.baseUrl()), output.string());
  for (int i = 0; i < 1000 && store.requests().size() < 2; ++i) usleep(10000);
  ASSERT_EQ(store.requests().size(), 2u) << "the download never began";

  pid_t app = 0;
  std::string path = executable.string();
  char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&app, path.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(waitFor(installer), 1);
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  EXPECT_EQ(test::readFile(output), "failed: Lumafen is open. Quit it, then run the installer again.\n");
  EXPECT_EQ(fs::file_size(executable), fs::file_size("/bin/sleep"));
  EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 1);
  expectNoLitter();
}

// A destination named through a link to a folder is that folder.
TEST_F(HeadlessTest, InstallsIntoAFolderNamedThroughALink) {
  LocalStore store;
  fs::create_directories(work_ / "real/Applications");
  fs::create_directory_symlink(work_ / "real/Applications", work_ / "Applications");
  ProgramResult result = install(store.baseUrl(), {"--dest", (work_ / "Applications").string()});
  ASSERT_EQ(result.out, okLine(work_ / "Applications")) << result.err;
  EXPECT_TRUE(fs::is_directory(work_ / "real/Applications/Lumafen.app/Contents/MacOS"));
  EXPECT_TRUE(fs::is_symlink(work_ / "Applications"));
  expectNoLitter();
}

TEST_F(HeadlessTest, ConcurrentInstallsIntoOneFolderTakeTurns) {
  LocalStore store;
  const fs::path destination = work_ / "Applications";
  std::vector<pid_t> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(startHeadless({"--dest", destination.string()}, environment(store.baseUrl())));
  for (pid_t pid : runs) EXPECT_EQ(waitFor(pid), 0);
  ProgramResult compare = test::runProgram("diff", {"-r", "--no-dereference", LocalStore::sampleApp().string(),
                                                    (destination / "Lumafen.app").string()});
  EXPECT_EQ(compare.status, 0) << compare.out;
  // The app and the copy the last run replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 2);
  expectNoLitter();
}

// An installed copy whose Info.plist is a FIFO (or a link to one) reads as a copy
// that names no version, in every mode, and no run waits for a writer. (A run
// that waited would end this test by the harness's time limit.)
TEST_F(HeadlessTest, AFifoAsTheInstalledInfoPlistHoldsUpNoRun) {
  LocalStore store;
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  const std::string tail = "1.0.0 " + platform::chip() + " " + bundle + "\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  } cases[] = {
      {{"--check"}, 2, "update_available - " + tail},
      {{"--check", "--json"}, 2, ""},
      {{"--if-needed"}, 0, okLine(dest)},
      {{}, 0, okLine(dest)},
  };
  for (const bool linked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((linked ? "link, " : "FIFO, ") + (c.arguments.empty() ? "plain" : c.arguments.front()));
      fs::remove_all(dest);
      fs::create_directories(dest / "Lumafen.app/Contents/MacOS");
      const fs::path plist = dest / "Lumafen.app/Contents/Info.plist";
      const fs::path fifo = linked ? work_ / "fifo" : plist;
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      if (linked) fs::create_symlink(fifo, plist);
      std::vector<std::string> arguments = c.arguments;
      arguments.insert(arguments.end(), {"--dest", dest.string()});
      const ProgramResult result = runHeadless(store.baseUrl(), arguments);
      EXPECT_EQ(result.status, c.status) << result.err;
      if (c.out.empty()) {
        EXPECT_NE(result.out.find(R"("status":"update_available")"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(R"("version_before":"")"), std::string::npos) << result.out;
      } else {
        EXPECT_EQ(result.out, c.out);
      }
    }
  }
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
