// The built installer's command line as a user meets it: help and version that
// never install, progress on standard error, and a broken installation found out
// before anything is asked of the store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "build_config.h"
#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;

// Republishes two inherited members as public, so that standardErrorOnATerminal, a free function
// outside the fixture, can call them through the class name.
class CommandLineTest : public test::InstallerTest {
 public:
  using InstallerTest::startHeadless;
  using InstallerTest::waitFor;
};

// Splits at newlines. A final newline adds no empty line, so "a\nb\n" gives two lines and an empty
// text gives none. A carriage return stays inside its line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CommandLineTest, HelpAndVersionAnswerAndNeverInstall) {
  LocalStore store;
  const fs::path dest = work_ / "Applications";
  // A display the window could open on: a request for help must not start an install there.
  const auto environment = this->environment(store.baseUrl(), {"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"});
  // Compared with the whole output, so an extra or missing line fails the case.
  const std::string version =
      std::string("lumafen-setup ") + LUMAFEN_PROJECT_VERSION + "\nReleases need no signature: no key is trusted.\n";
  // `help` picks the comparison: help texts are searched for their topics, version answers must
  // match exactly. In the last case --version stands where the folder of --dest would, and still
  // asks for the version.
  const struct {
    std::vector<std::string> arguments;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"--headless", "--dest", dest.string(), "--help"}, true},
      {{"--dest", "--version", "--headless"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The run starts in work_, so a relative folder name taken from the arguments would land
    // there, where the check for "--version" below looks.
    ProgramResult result = test::runProgram(test::kInstaller, c.arguments, environment, work_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.help) {
      for (const char* topic : {"usage: lumafen-setup", "--headless", "--dest DIR", "--progress", "--check", "--if-needed", "--json",
                                "LUMAFEN_STORE_URL", "ok VERSION ARCH PATH", "failed: REASON",
                                "update_available INSTALLED VERSION ARCH PATH", "newer_installed INSTALLED VERSION ARCH PATH", "Releases need no signature"})
        EXPECT_NE(result.out.find(topic), std::string::npos) << topic << " missing from:\n" << result.out;
    } else {
      EXPECT_EQ(result.out, version);
    }
  }
  // Counted over all five runs, since they share this store.
  EXPECT_TRUE(store.requests().empty());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(home_ / "Applications"));
  EXPECT_FALSE(fs::exists(work_ / "--version"));
  expectNoLitter();
}

TEST_F(CommandLineTest, ProgressGoesToStandardErrorAndTheResultLineStaysAlone) {
  LocalStore store;
  // Two folders, so that the second run also starts without an installed copy and goes through the
  // download again.
  const fs::path quiet = work_ / "quiet", shown = work_ / "shown";

  ProgramResult plain = runHeadless(store.baseUrl(), {"--dest", quiet.string()});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.err, "");

  // Standard error is a pipe here: one line per stage, the download's with its final figures.
  ProgramResult result = runHeadless(store.baseUrl(), {"--dest", shown.string(), "--progress"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, okLine(shown));
  const auto lines = linesOf(result.err);
  ASSERT_EQ(lines.size(), 4u) << result.err;
  EXPECT_EQ(lines[0], "Asking the Lumafen Store for the latest release…");
  // The figures in the middle vary from run to run, so the line is held only by its start and its
  // end.
  EXPECT_TRUE(lines[1].starts_with("Downloading… 100%  ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("B/s")) << lines[1];
  EXPECT_EQ(lines[2], "Checking the download…");
  EXPECT_EQ(lines[3], "Installing…");
  // linesOf splits at newlines only, so a line redrawn with carriage returns would still count as
  // one. This check tells the two apart.
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
  expectNoLitter();
}

TEST_F(CommandLineTest, UnusedArgumentsAreNotedAndChangeNothing) {
  LocalStore store;
  const fs::path dest = work_ / "Applications";
  // The form with "=" is ignored and does not count as a first --dest. The separate --dest after
  // it therefore sets the folder, and /second comes too late. The notes are expected in the order
  // of the arguments.
  ProgramResult result =
      runHeadless(store.baseUrl(), {"--dest=/opt/apps", "--dest", dest.string(), "-v", "--dest", "/second"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, okLine(dest));
  EXPECT_EQ(linesOf(result.err), (std::vector<std::string>{
                                     "lumafen-setup: ignored --dest=/opt/apps; use --dest DIR",
                                     "lumafen-setup: ignored -v; use --version",
                                     "lumafen-setup: ignored --dest /second; only the first --dest counts",
                                 }));
  EXPECT_FALSE(fs::exists("/opt/apps/Lumafen.app"));
  EXPECT_FALSE(fs::exists("/second"));

  // "--dest" last: the default folder, and the note says which one.
  ProgramResult last = runHeadless(store.baseUrl(), {"--dest"});
  // A missing folder name is no failure: the run installs and exits with 0.
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, okLine(home_ / "Applications"));
  EXPECT_EQ(last.err, "lumafen-setup: no folder after --dest; installing into " + (home_ / "Applications").string() + "\n");
  expectNoLitter();
}

// A word taken as an option's value is that value only: "--dest --check" installs
// into a folder named "--check" instead of checking, "--dest --progress" shows nothing.
TEST_F(CommandLineTest, AFolderNamedLikeAnOptionIsOnlyAFolder) {
  LocalStore store;
  for (const char* word : {"--check", "--progress", "--json"}) {
    SCOPED_TRACE(word);
    // The word is a relative path, so the working directory decides where it lands: "--check"
    // becomes work_/--check, and the result line gives that full path.
    ProgramResult result = runHeadless(store.baseUrl(), {"--dest", word}, {}, work_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, okLine(work_ / word));
    EXPECT_EQ(result.err, "");
    // Shows that the app was really installed; a run that had taken the word for --check would
    // leave no folder.
    EXPECT_TRUE(fs::is_directory(work_ / word / "Lumafen.app/Contents/MacOS"));
  }
  expectNoLitter();
}

TEST_F(CommandLineTest, CheckAsksTheStoreAndReadsTheInstalledCopyOnly) {
  const fs::path dest = work_ / "Applications";
  // The end shared by the not_installed, current and update_available lines: chip, path of the
  // app, newline.
  const std::string tail = platform::chip() + " " + (dest / "Lumafen.app").string() + "\n";
  {
    // With no copy present, the check exits with 2 and does not even create the folder. The
    // install after it provides the 1.0.0 copy that the cases below are compared with.
    LocalStore store;
    ProgramResult absent = runHeadless(store.baseUrl(), {"--check", "--dest", dest.string()});
    EXPECT_EQ(absent.status, 2) << absent.err;
    EXPECT_EQ(absent.out, "not_installed 1.0.0 " + tail);
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_EQ(runHeadless(store.baseUrl(), {"--dest", dest.string()}).out, okLine(dest));
  }
  // Status 0 means nothing to do, 2 that an install would bring a release, 1 that the check
  // failed. With a store at 1.1.0 and the copy at 1.0.0, the line starts with "update_available
  // 1.0.0 1.1.0".
  const struct {
    std::vector<std::string> store;
    int status;
    std::string line;
  } cases[] = {
      {{}, 0, "current 1.0.0 " + tail},
      {{"--version", "1.1.0"}, 2, "update_available 1.0.0 1.1.0 " + tail},
      {{"--store-status", "503"}, 1, "failed: The Lumafen Store answered 503. Try again later.\n"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that its request count starts at zero.
    LocalStore store(c.store);
    ProgramResult result = runHeadless(store.baseUrl(), {"--dest", dest.string(), "--check"});
    EXPECT_EQ(result.status, c.status) << c.line << result.err;
    EXPECT_EQ(result.out, c.line);
    // The store's answer only: nothing downloaded.
    EXPECT_EQ(store.requests().size(), 1u) << c.line;
  }
  // The copy still has the sample app's property list, even after the check that found 1.1.0.
  EXPECT_EQ(test::readFile(dest / "Lumafen.app/Contents/Info.plist"),
            test::readFile(LocalStore::sampleApp() / "Contents/Info.plist"));
  expectNoLitter();
}

/// Runs the installer headless with `arguments` and standard error on a terminal of
/// its own (a pseudo-terminal), `environment` before the test's own; gives what it
/// wrote there.
std::string standardErrorOnATerminal(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
  // `terminal` is the end read here, `side` the end the installer writes its standard error to.
  int terminal = -1, side = -1;
  if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ::fcntl(side, F_SETFD, FD_CLOEXEC);
  pid_t pid = -1;
  // If the start throws, both descriptors are closed before the exception goes on; the normal path
  // closes them separately, `side` first.
  try {
    pid = CommandLineTest::startHeadless(arguments, environment, "/dev/null", side);
  } catch (...) {
    ::close(side);
    ::close(terminal);
    throw;
  }
  ::close(side);
  // Read until the last writer is gone (the terminal then reports an error).
  std::string text;
  char buffer[4096];
  // This process must have closed its own copy of `side` by now. While it stayed open the terminal
  // would still have a writer, and the read would block after the installer's exit instead of
  // failing.
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  // Waits after reading, not before: an installer blocked on a full terminal buffer could not
  // exit. The exit status is not passed on, so callers judge by the text.
  CommandLineTest::waitFor(pid);
  ::close(terminal);
  return text;
}

// Control sequences only for a terminal whose TERM takes them; three dots for the
// ellipsis outside a UTF-8 locale.
TEST_F(CommandLineTest, ProgressOnATerminalFollowsTermAndLocale) {
  LocalStore store;
  // The two expectations are independent: TERM decides `redrawn`, the locale decides `ellipsis`.
  // So xterm with locale C redraws its lines but writes three dots. An empty TERM counts like
  // dumb.
  const struct {
    const char* term;
    const char* locale;
    bool redrawn;
    bool ellipsis;
  } cases[] = {
      {"xterm", "C.UTF-8", true, true},
      {"dumb", "C.UTF-8", false, true},
      {"", "C.UTF-8", false, true},
      {"xterm", "C", true, false},
      {"dumb", "POSIX", false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.locale);
    // A fresh folder for each round, dest1 to dest5, so that each run has an installation to show.
    const fs::path destination = work_ / ("dest" + std::to_string(++round));
    const std::string text = standardErrorOnATerminal(
        {"--dest", destination.string(), "--progress"},
        {"LUMAFEN_STORE_URL=" + store.baseUrl(), "HOME=" + home_.path().string(), "TMPDIR=" + tmp_.path().string(),
         std::string("TERM=") + c.term, std::string("LC_ALL=") + c.locale});
    EXPECT_NE(text.find("Installing"), std::string::npos) << text;
    // The escape character is the sign of redrawing here. A carriage return would prove nothing,
    // since a terminal by default turns each newline into a carriage return and a newline.
    EXPECT_EQ(text.find('\033') != std::string::npos, c.redrawn) << text;
    EXPECT_EQ(text.find("\u2026") != std::string::npos, c.ellipsis) << text;
    // The counterpart of the check above: three dots must appear exactly where the ellipsis must
    // not.
    EXPECT_EQ(text.find("Installing...") != std::string::npos, !c.ellipsis) << text;
  }
  expectNoLitter();
}

TEST_F(CommandLineTest, AMissingHelperIsFoundBeforeTheStoreIsAsked) {
  LocalStore store;
  // A copy of the installed tree whose helpers' folder lacks ditto.
  const fs::path bin = programs_ / "bin";
  // The build's path is relative to the program's folder. Normalising it resolves any ".." in the
  // text alone, before the folders exist, and gives the form the failure message is compared with.
  const fs::path helpers = (bin / build::kHelpersFromProgram).lexically_normal();
  fs::create_directories(bin);
  // The parent is enough: the recursive copy creates the helpers' folder itself, but not the
  // folders above it.
  fs::create_directories(helpers.parent_path());
  fs::copy(test::kInstaller, bin);
  fs::copy(LUMAFEN_HELPER_DIR, helpers, fs::copy_options::recursive);
  const fs::path libraries = (bin / build::kLibrariesFromProgram).lexically_normal();
  fs::create_directories(libraries);
  fs::copy(LUMAFEN_LIBRARY_DIR, libraries, fs::copy_options::recursive);
  // Removed after the copy, so that the tree lacks this one helper and the failure can be put down
  // to it.
  fs::remove(helpers / "ditto");

  const fs::path dest = work_ / "Applications";
  // Starts the copied program, not the built one, because the helpers are looked up relative to
  // the program that runs.
  ProgramResult result = test::runProgram((bin / "lumafen-setup").string(), {"--headless", "--dest", dest.string()},
                                          environment(store.baseUrl()));
  EXPECT_EQ(result.status, 1) << result.err;
  // The failure is the result line, so it is expected on standard output, and it names both the
  // helper and the folder searched.
  EXPECT_EQ(result.out, "failed: The installer's helper ditto is missing from " + helpers.string() +
                            ". Reinstall Lumafen Setup.\n");
  // An empty request list proves the order: the helpers are checked before the store is asked.
  EXPECT_TRUE(store.requests().empty());
  EXPECT_FALSE(fs::exists(dest));
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
