// The built installer driven by other programs: one JSON object in place of the
// result line, and runs that install only when the store has another version.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LocalStore;
using test::ProgramResult;

class UnattendedTest : public test::InstallerTest {
 protected:

  /// The run's standard output as the one JSON object it must be.
  static json objectOf(const ProgramResult& result) {
    // Exactly one newline, and that at the end after a brace, means one line with nothing behind
    // it. Text in front of the object is caught by json::parse, which throws; the checks above it
    // don't stop the test, so their message still appears.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
    return json::parse(result.out);
  }

  static std::size_t archiveRequests(const LocalStore& store) {
    std::size_t count = 0;
    // Adds 1 for a GET and 0 for anything else. The question about the latest release isn't a GET,
    // which is why a run that downloads nothing counts 0 although it did ask the store.
    for (const auto& request : store.requests()) count += request.method == "GET";
    return count;
  }
};

TEST_F(UnattendedTest, JsonTellsWhatARunDidAndWhatACheckFound) {
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  // Outlives the first store, because the checks and the damaged download further down compare
  // their digest and byte count with this install.
  json installed;
  {
    LocalStore store;
    const ProgramResult result = runHeadless(store.baseUrl(), {"--json", "--dest", dest.string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    installed = objectOf(result);
    EXPECT_EQ(installed["status"], "updated");
    EXPECT_EQ(installed["changed"], true);
    EXPECT_TRUE(installed["version_before"].is_null());
    EXPECT_EQ(installed["version_after"], "1.0.0");
    EXPECT_EQ(installed["arch"], platform::chip());
    EXPECT_EQ(installed["path"], bundle);
    EXPECT_EQ(installed["message"], "Lumafen 1.0.0 is installed at " + bundle + ".");
    // The archive as served: its length and the store's digest of it.
    const fs::path served = tmp_ / "served.zip";
    // The last request of the run was for the archive, so its path is fetched again to measure
    // what was served. The path's own leading slash is cut off because one has just been added.
    ASSERT_EQ(test::runProgram("/usr/bin/curl", {"-sfo", served.string(), store.baseUrl() + "/" +
                                                 store.requests().back().path.substr(1)}, {}).status, 0);
    EXPECT_EQ(installed["bytes_downloaded"], fs::file_size(served));
    fs::remove(served);
  }
  const std::string digest = installed["sha256"];
  // A SHA-256 has 256 bits, written as 64 hexadecimal digits of 4 bits each.
  EXPECT_EQ(digest.size(), 64u);

  // `expected` names the fields that set a case apart; those that hold for every check are tested
  // in the loop. The exit status tells the cases apart as well: 0 for current, 2 for an update, 1
  // for a failure. A failed check still knows the installed version, so both version fields keep
  // 1.0.0.
  const struct {
    std::vector<std::string> store;
    int exit;
    json expected;
  } checks[] = {
      {{}, 0, {{"status", "current"}, {"version_before", "1.0.0"}, {"version_after", "1.0.0"},
               {"message", "Lumafen 1.0.0 at " + bundle + " is the store's current release."}}},
      {{"--version", "1.1.0"}, 2, {{"status", "update_available"}, {"version_before", "1.0.0"},
                                   {"version_after", "1.1.0"},
                                   {"message", "Lumafen 1.0.0 at " + bundle + " can be updated to 1.1.0."}}},
      {{"--store-status", "503"}, 1, {{"status", "failed"}, {"version_before", "1.0.0"}, {"version_after", "1.0.0"},
                                      {"sha256", nullptr},
                                      {"message", "The Lumafen Store answered 503. Try again later."}}},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.expected.dump());
    LocalStore store(c.store);
    const ProgramResult result = runHeadless(store.baseUrl(), {"--check", "--json", "--dest", dest.string()});
    EXPECT_EQ(result.status, c.exit) << result.err;
    const json found = objectOf(result);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(found[key], value) << key;
    EXPECT_EQ(found["changed"], false);
    EXPECT_EQ(found["bytes_downloaded"], 0);
    EXPECT_EQ(found["path"], bundle);
    // With exit 1 the store gave no digest, and the table already expects null. In the other two
    // cases the same archive is served, even when it is announced as 1.1.0, so the first install's
    // digest applies.
    if (c.exit != 1) {
      EXPECT_EQ(found["sha256"], digest);
    }
    // A check may ask about the release but must not fetch it.
    EXPECT_EQ(archiveRequests(store), 0u);
  }
  {
    LocalStore store;
    // Nothing creates this folder, so there is no version before; version_after is then the
    // release that the store offers.
    const fs::path absent = work_ / "elsewhere";
    const json found = objectOf(runHeadless(store.baseUrl(), {"--json", "--check", "--dest", absent.string()}));
    EXPECT_EQ(found["status"], "not_installed");
    EXPECT_TRUE(found["version_before"].is_null());
    EXPECT_EQ(found["version_after"], "1.0.0");
  }
  {
    // A damaged archive: the failure's own sentence, the copy there unchanged.
    LocalStore store({"--sha256", std::string(64, 'a')});
    const ProgramResult result = runHeadless(store.baseUrl(), {"--json", "--dest", dest.string()});
    EXPECT_EQ(result.status, 1);
    const json failed = objectOf(result);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["changed"], false);
    EXPECT_EQ(failed["message"], "The download doesn't match the Store's checksum. Try again.");
    EXPECT_EQ(failed["version_before"], "1.0.0");
    EXPECT_EQ(failed["version_after"], "1.0.0");
    // The checksum can be compared only once the whole archive has arrived, so the failed run
    // reports as many bytes as the good one, not 0.
    EXPECT_EQ(failed["bytes_downloaded"], installed["bytes_downloaded"]);
  }
  expectNoLitter();
}

TEST_F(UnattendedTest, IfNeededLeavesACurrentCopyAloneAndReplacesAnOutdatedOne) {
  const fs::path dest = work_ / "Applications";
  // A file inside the bundle that no release contains. It survives while the copy is left alone
  // and vanishes when the bundle is replaced, so it shows what happened on disk whatever the run
  // reports.
  const fs::path marker = dest / "Lumafen.app/Contents/Resources/left-by-the-user";
  {
    LocalStore store;
    // Nothing there yet: a normal install.
    ProgramResult first = runHeadless(store.baseUrl(), {"--if-needed", "--dest", dest.string()});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out, okLine(dest));
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // next run starts.
    std::ofstream(marker) << "x";

    // The store's version is there: the same line, nothing fetched or touched.
    ProgramResult again = runHeadless(store.baseUrl(), {"--if-needed", "--dest", dest.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, okLine(dest));
    EXPECT_EQ(again.err, "");
    const json current = objectOf(runHeadless(store.baseUrl(), {"--if-needed", "--json", "--dest", dest.string()}));
    EXPECT_EQ(current["status"], "current");
    EXPECT_EQ(current["changed"], false);
    EXPECT_EQ(current["version_before"], "1.0.0");
    EXPECT_EQ(current["version_after"], "1.0.0");
    EXPECT_EQ(current["bytes_downloaded"], 0);
    // Unlike the message of --check for the same state, this one adds that nothing was changed,
    // since this run could have installed.
    EXPECT_EQ(current["message"],
              "Lumafen 1.0.0 at " + (dest / "Lumafen.app").string() + " is the store's current release; nothing was changed.");
    // Three runs used this store, and just the first one downloaded.
    EXPECT_EQ(archiveRequests(store), 1u);
    EXPECT_TRUE(fs::exists(marker));
  }
  {
    // A newer release: installed as by a plain run.
    LocalStore store({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});
    const json updated = objectOf(runHeadless(store.baseUrl(), {"--if-needed", "--json", "--dest", dest.string()}));
    EXPECT_EQ(updated["status"], "updated");
    EXPECT_EQ(updated["changed"], true);
    EXPECT_EQ(updated["version_before"], "1.0.0");
    EXPECT_EQ(updated["version_after"], "1.1.0");
    // The bundle was replaced as a whole; copying the new files over the old ones would have left
    // the marker behind.
    EXPECT_FALSE(fs::exists(marker));
    // The new copy names its version, so the next run leaves it.
    EXPECT_EQ(runHeadless(store.baseUrl(), {"--if-needed", "--dest", dest.string()}).out, okLine(dest, "1.1.0"));
    // Counts both runs against this store: the update fetched the archive, the run after it did
    // not.
    EXPECT_EQ(archiveRequests(store), 1u);
  }
  expectNoLitter();
}

TEST_F(UnattendedTest, AStoppedRunStillPrintsOneObject) {
  // The archive stalls after a few bytes, so the run is surely inside the download.
  LocalStore store({"--stall-after", "4096"});
  const fs::path output = work_ / "result";
  // Starts the installer without waiting for it, so the test can send a signal while it runs. Its
  // output goes to a file that is read after it has ended.
  const pid_t pid = startHeadless({"--json", "--dest", (work_ / "Applications").string()},
                                  environment(store.baseUrl()), output.string());
  // Waits up to 1000 times 10 ms, about 10 seconds, for the second request, the one for the
  // archive. The limit keeps a run that never gets there from hanging the test.
  for (int i = 0; i < 1000 && store.requests().size() < 2; ++i) usleep(10000);
  // The request is recorded before the body has reached the installer; this gives the first bytes
  // time to arrive.
  usleep(100000);
  kill(pid, SIGTERM);
  // 128 + 15 = 143, the status a shell reports for a program ended by SIGTERM. The object must be
  // printed even though the run ends this way.
  EXPECT_EQ(waitFor(pid), 128 + SIGTERM);
  // Wraps the file's text so that objectOf() can check it like any other run; it doesn't look at
  // the status, so the 0 has no meaning.
  const json stopped = objectOf(ProgramResult{0, test::readFile(output), ""});
  EXPECT_EQ(stopped["status"], "failed");
  EXPECT_EQ(stopped["changed"], false);
  EXPECT_EQ(stopped["message"], "The install was stopped before it finished; nothing was changed.");
  EXPECT_EQ(stopped["path"], (work_ / "Applications/Lumafen.app").string());
  expectNoLitter();
}

TEST_F(UnattendedTest, TheMetricsFileTellsOfEveryRunAFailedOneIncluded) {
  // promtool is optional: without it the values are still checked, and the skip at the very end
  // tells that the format wasn't.
  const bool promtool = access("/usr/bin/promtool", X_OK) == 0;
  const fs::path metrics = work_ / "textfile/lumafen-setup.prom";
  // Created by the test because the installer doesn't create it: the last run below names a file
  // in a missing folder and gets a note.
  fs::create_directories(metrics.parent_path());
  const fs::path dest = work_ / "Applications";
  // The closing brace is left out so that sample() can add further labels before it.
  const std::string labels = "{path=\"" + (dest / "Lumafen.app").string() + "\"";
  // Returns the value of one sample, or "(none)". The newline in front ties the name to the start
  // of a line, so a sample on the file's first line isn't found. With a match at 10, a `start` of
  // 30 characters and the next newline at 41, it takes 41 - 10 - 30 = 1 character from position
  // 40.
  auto sample = [&](const std::string& text, const std::string& name, const std::string& more = "") {
    const std::string start = "\n" + name + labels + more + "} ";
    const auto at = text.find(start);
    if (at == std::string::npos) return std::string("(none)");
    return text.substr(at + start.size(), text.find('\n', at + 1) - at - start.size());
  };
  // The runs build on each other through one destination and one metrics file. The first must
  // install 1.0.0, because the later ones expect that version there and the failures must carry an
  // earlier success forward.
  const struct {
    const char* name;
    std::vector<std::string> store;
    std::vector<std::string> arguments;
    int exit;
    const char* outcome;
    bool success;  // whether this run's end is the last success
    // The version on disk after the run. It stays 1.0.0 in the held case although the store offers
    // 1.1.0.
    const char* installed;
    const char* hold;
  } runs[] = {
      {"install", {}, {}, 0, "installed", true, "1.0.0", "0"},
      {"failure", {"--store-status", "503"}, {}, 1, "failed", false, "1.0.0", "0"},
      {"current", {}, {"--if-needed"}, 0, "current", true, "1.0.0", "0"},
      {"held", {"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"}, {"--hold-at", "1.0.0"}, 0, "held",
       true, "1.0.0", "1"},
      {"damaged archive", {"--sha256", std::string(64, 'a')}, {}, 1, "failed", false, "1.0.0", "0"},
  };
  std::string lastSuccess = "(none)";
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    LocalStore store(run.store);
    std::vector<std::string> arguments{"--metrics-file", metrics.string(), "--dest", dest.string()};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    const ProgramResult result = runHeadless(store.baseUrl(), arguments);
    EXPECT_EQ(result.status, run.exit) << result.err;
    const std::string text = test::readFile(metrics);
    EXPECT_EQ(sample(text, "lumafen_setup_last_run_outcome", ",outcome=\"" + std::string(run.outcome) + "\""), "1");
    EXPECT_EQ(sample(text, "lumafen_setup_installed_info",
                     ",version=\"" + std::string(run.installed) + "\",arch=\"" + platform::chip() + "\""),
              "1");
    EXPECT_EQ(sample(text, "lumafen_setup_hold"), run.hold);
    const std::string ended = sample(text, "lumafen_setup_last_run_timestamp_seconds");
    // A good run moves the expected time to its own end; a failed one keeps the former. So after
    // "failure" the file must still show the time of "install", which the installer can know only
    // by reading its old file before replacing it.
    if (run.success) lastSuccess = ended;
    EXPECT_EQ(sample(text, "lumafen_setup_last_success_timestamp_seconds"), lastSuccess);
    if (promtool) {
      // The shell takes the argument after the command as $0, so the path reaches the redirection
      // without being pasted into the command text.
      const ProgramResult checked =
          test::runProgram("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", metrics.string()});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err << text;
    }
    // Only the file itself: its new text came in by a rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(metrics.parent_path()), fs::directory_iterator()), 1);
  }
  // Only the first 64 KiB of the file before are read for its last success.
  test::writeFile(metrics, std::string(64 * 1024, '#') + "\nlumafen_setup_last_success_timestamp_seconds" + labels +
                               "} 1700000000\n");
  {
    // A failed run carries the last success over instead of setting one, so the value it writes
    // shows what it read. Here the sample starts after 65,536 filler bytes and a newline, beyond
    // the part that is read, and is lost; in the short file written next it is found.
    LocalStore failing({"--store-status", "503"});
    EXPECT_EQ(runHeadless(failing.baseUrl(), {"--metrics-file", metrics.string(), "--dest", dest.string()}).status, 1);
    EXPECT_EQ(sample(test::readFile(metrics), "lumafen_setup_last_success_timestamp_seconds"), "(none)");
    test::writeFile(metrics, "lumafen_setup_last_success_timestamp_seconds" + labels + "} 1700000000\n");
    EXPECT_EQ(runHeadless(failing.baseUrl(), {"--metrics-file", metrics.string(), "--dest", dest.string()}).status, 1);
    EXPECT_EQ(sample(test::readFile(metrics), "lumafen_setup_last_success_timestamp_seconds"), "1700000000");
  }
  // A check is no run of the kind the file tells of: it leaves the file alone.
  const std::string before = test::readFile(metrics);
  LocalStore store;
  EXPECT_EQ(runHeadless(store.baseUrl(), {"--check", "--metrics-file", metrics.string(), "--dest", dest.string()}).status, 0);
  EXPECT_EQ(test::readFile(metrics), before);
  // A file that cannot be written is a note; the run's outcome stands.
  const fs::path nowhere = work_ / "missing/lumafen-setup.prom";
  const ProgramResult unwritten = runHeadless(store.baseUrl(), {"--metrics-file", nowhere.string(), "--dest", dest.string()});
  EXPECT_EQ(unwritten.status, 0);
  EXPECT_EQ(unwritten.out, okLine(dest));
  EXPECT_EQ(unwritten.err, "lumafen-setup: Couldn't write " + nowhere.string() + ": No such file or directory\n");
  expectNoLitter();
  // Comes last so that the checks above have run before the test is marked as skipped.
  if (!promtool) GTEST_SKIP() << "promtool is missing (Debian package prometheus): the format was not checked";
}

// A store that names an older release than the installed copy: an unattended run
// and a check leave the copy and say so; without trusted keys, a plain run still
// installs what the store names.
TEST_F(UnattendedTest, AnOlderReleaseIsNeverInstalledUnattended) {
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  {
    // 2.10.0 against 2.9.0 proves that the parts are compared as numbers. Compared as text,
    // "2.10.0" would sort before "2.9.0", because 1 comes before 9, and the store's release would
    // look newer.
    LocalStore newer({"--app", appWithVersion("2.10.0").string(), "--version", "2.10.0"});
    ASSERT_EQ(runHeadless(newer.baseUrl(), {"--dest", dest.string()}).out, okLine(dest, "2.10.0"));
  }
  LocalStore store({"--app", appWithVersion("2.9.0").string(), "--version", "2.9.0"});
  const std::string note = "lumafen-setup: Lumafen 2.10.0 at " + bundle +
                           " is newer than the store's release 2.9.0; nothing was changed.\n";
  // The plain run has to be last, since it puts 2.9.0 in place; the cases before it need 2.10.0
  // still there. An empty `out` marks the case that prints a JSON object.
  const struct {
    std::vector<std::string> arguments;
    std::string out, err;
    std::string versionThere;
  } cases[] = {
      {{"--if-needed"}, okLine(dest, "2.10.0"), note, "2.10.0"},
      {{"--if-needed", "--json"}, "", note, "2.10.0"},
      {{"--check"}, "newer_installed 2.10.0 2.9.0 " + platform::chip() + " " + bundle + "\n", "", "2.10.0"},
      {{}, okLine(dest, "2.9.0"), "", "2.9.0"},  // asked for plainly, without keys: installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "plain run" : c.arguments.back());
    const std::size_t before = archiveRequests(store);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--dest", dest.string()});
    const ProgramResult result = runHeadless(store.baseUrl(), arguments);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, c.err);
    if (c.out.empty()) {
      const json report = objectOf(result);
      EXPECT_EQ(report["status"], "newer_installed");
      EXPECT_EQ(report["changed"], false);
      EXPECT_EQ(report["version_before"], "2.10.0");
      EXPECT_EQ(report["version_after"], "2.10.0");
      EXPECT_EQ(report["bytes_downloaded"], 0);
      // The message is the note without its prefix and final newline. The prefix has 15
      // characters, so the text starts at 15 and is 16 shorter than the note.
      EXPECT_EQ(report["message"], note.substr(std::string("lumafen-setup: ").size(), note.size() - 16));
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(archiveRequests(store) - before, c.versionThere == "2.9.0" ? 1u : 0u) << "downloads";
    // Reads the version from the bundle itself, so the test doesn't depend on what the run says it
    // did.
    EXPECT_NE(test::readFile(dest / "Lumafen.app/Contents/Info.plist").find("<string>" + c.versionThere + "</string>"),
              std::string::npos);
  }
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
