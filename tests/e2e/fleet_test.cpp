// The built installer as fleets run it: a hold that keeps the installed version
// while the store moves on, and unattended runs that wait while the app is open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/installer_test.h"
#include "support/local_store.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LocalStore;
using test::ProgramResult;

class FleetTest : public test::InstallerTest {
 protected:
  static std::size_t archiveRequests(const LocalStore& store) {
    std::size_t count = 0;
    for (const auto& request : store.requests()) count += request.method == "GET";
    return count;
  }

  /// Whether the Info.plist of the copy in `dest` names `version`.
  static bool copyHasVersion(const fs::path& dest, const std::string& version) {
    return test::readFile(dest / "Lumafen.app/Contents/Info.plist").find("<string>" + version + "</string>") !=
           std::string::npos;
  }

  /// A run ended with `exit` and wrote `err`, and either the line `out` or (when
  /// `report` is not null) a JSON object with at least the members of `report`.
  static void expectResult(const ProgramResult& result, int exit, const std::string& out, const std::string& err,
                           const json& report) {
    EXPECT_EQ(result.status, exit) << result.out << result.err;
    EXPECT_EQ(result.err, err);
    if (report.is_null()) {
      EXPECT_EQ(result.out, out);
      return;
    }
    const json found = json::parse(result.out);
    for (const auto& [key, value] : report.items()) EXPECT_EQ(found[key], value) << key;
  }

  /// Installs the sample app (1.0.0) into `dest`.
  void installFirst(const fs::path& dest) {
    LocalStore store;
    ASSERT_EQ(runHeadless(store.baseUrl(), {"--dest", dest.string()}).out, okLine(dest));
  }
};

TEST_F(FleetTest, AHoldKeepsTheInstalledVersionAndDownloadsNothing) {
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  installFirst(dest);
  LocalStore store({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});
  const std::string kept = "Lumafen is held at 1.0.0: the copy at " + bundle +
                           " was kept and the store's 1.1.0 was not installed.";
  const std::string chip = platform::chip();
  const struct {
    std::vector<std::string> arguments;
    std::string out, err;
    json report;  // with --json
  } cases[] = {
      {{}, okLine(dest), "lumafen-setup: " + kept + "\n", {}},
      {{"--if-needed"}, okLine(dest), "lumafen-setup: " + kept + "\n", {}},
      {{"--json"}, "", "lumafen-setup: " + kept + "\n",
       {{"status", "held"}, {"changed", false}, {"version_before", "1.0.0"}, {"version_after", "1.0.0"},
        {"bytes_downloaded", 0}, {"message", kept}}},
      {{"--check"}, "held 1.0.0 " + chip + " " + bundle + "\n", "", {}},
      {{"--check", "--json"}, "", "",
       {{"status", "held"}, {"changed", false}, {"version_before", "1.0.0"}, {"version_after", "1.0.0"},
        {"message", "Lumafen 1.0.0 at " + bundle + " is held at 1.0.0; the store offers 1.1.0."}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--hold-at", "1.0.0", "--dest", dest.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    expectResult(runHeadless(store.baseUrl(), arguments), 0, c.out, c.err, c.report);
    EXPECT_EQ(archiveRequests(store), 0u) << "downloaded";
    EXPECT_TRUE(copyHasVersion(dest, "1.0.0"));
  }
  // Nothing installed yet and a hold: nothing to keep, nothing installed.
  const fs::path empty = work_ / "Fresh";
  const ProgramResult fresh = runHeadless(store.baseUrl(), {"--hold-at", "1.0.0", "--dest", empty.string()});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.out, "failed: Lumafen is held at 1.0.0: nothing is installed at " + (empty / "Lumafen.app").string() +
                           ", and the store's 1.1.0 was not installed.\n");
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(runHeadless(store.baseUrl(), {"--check", "--hold-at", "1.0.0", "--dest", empty.string()}).out,
            "held 1.0.0 " + chip + " " + (empty / "Lumafen.app").string() + "\n");
  // The store's version is the one held at: installed as without a hold.
  EXPECT_EQ(runHeadless(store.baseUrl(), {"--hold-at", "1.1.0", "--dest", dest.string()}).out, okLine(dest, "1.1.0"));
  EXPECT_EQ(runHeadless(store.baseUrl(), {"--check", "--hold-at", "1.1.0", "--dest", dest.string()}).out,
            "current 1.1.0 " + chip + " " + bundle + "\n");
  EXPECT_EQ(archiveRequests(store), 1u);
  expectNoLitter();
}

TEST_F(FleetTest, TheAdministratorsHoldAppliesAndTheCommandLineWins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the settings file";
  installer_ = test::kInstallerWithTestHooks;
  const fs::path dest = work_ / "Applications";
  installFirst(dest);
  const fs::path settings = work_ / "settings";
  fs::create_directories(settings);
  fs::permissions(settings, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::writeFile(settings / "hold", "# the last release that passed our checks\n1.0.0\n");
  fs::permissions(settings / "hold", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::vector<std::string> environment{"LUMAFEN_TEST_SETTINGS_DIR=" + settings.string()};
  LocalStore store({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});

  ProgramResult result = runHeadless(store.baseUrl(), {"--if-needed", "--json", "--dest", dest.string()}, environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(result.out)["status"], "held");
  EXPECT_EQ(archiveRequests(store), 0u);
  // A hold that others could have set is no administrator's: ignored, said so.
  fs::permissions(settings / "hold", fs::perms::group_write, fs::perm_options::add);
  result = runHeadless(store.baseUrl(), {"--check", "--dest", dest.string()}, environment);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Ignored the hold set in " + (settings / "hold").string() +
                            ": users other than root may change it.\n");
  fs::permissions(settings / "hold", fs::perms::group_write, fs::perm_options::remove);
  // The command line's hold wins over the file's.
  result = runHeadless(store.baseUrl(), {"--hold-at", "1.1.0", "--dest", dest.string()}, environment);
  EXPECT_EQ(result.out, okLine(dest, "1.1.0")) << result.err;
  expectNoLitter();
}

TEST_F(FleetTest, AnUnattendedRunLeavesAnOpenAppForTheNextRun) {
  const fs::path dest = work_ / "Applications";
  const std::string bundle = (dest / "Lumafen.app").string();
  installFirst(dest);
  test::OpenApp app(dest);
  LocalStore store({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0"});
  const std::string waits = "Lumafen at " + bundle + " is open: the update to 1.1.0 waits for the next run.";
  const struct {
    std::vector<std::string> arguments;
    int exit;
    std::string out, err;
    json report;
  } cases[] = {
      {{"--if-needed"}, 75, okLine(dest), "lumafen-setup: " + waits + "\n", {}},
      {{"--if-needed", "--json"}, 75, "", "lumafen-setup: " + waits + "\n",
       {{"status", "deferred"}, {"changed", false}, {"version_before", "1.0.0"}, {"version_after", "1.0.0"},
        {"bytes_downloaded", 0}, {"message", waits}}},
      // Asked for by a person: the app's user is told to quit it, as ever.
      {{}, 1, "failed: Lumafen is open. Quit it, then run the installer again.\n", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--dest", dest.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    expectResult(runHeadless(store.baseUrl(), arguments), c.exit, c.out, c.err, c.report);
    EXPECT_TRUE(copyHasVersion(dest, "1.0.0"));
  }
  EXPECT_EQ(archiveRequests(store), 0u);
  // Once the app is closed the next run updates it.
  app.quit();
  EXPECT_EQ(runHeadless(store.baseUrl(), {"--if-needed", "--dest", dest.string()}).out, okLine(dest, "1.1.0"));
  expectNoLitter();
}

// The app started while the archive came in: found again before the swap, the
// run defers with what it downloaded, and leaves nothing behind.
TEST_F(FleetTest, AnAppOpenedDuringTheDownloadDefersTheUpdateToo) {
  const fs::path dest = work_ / "Applications";
  installFirst(dest);
  LocalStore store({"--app", appWithVersion("1.1.0").string(), "--version", "1.1.0", "--archive-delay-ms", "1500"});
  const fs::path output = work_ / "out.json";
  const pid_t installer =
      startHeadless({"--if-needed", "--json", "--dest", dest.string()}, environment(store.baseUrl()), output.string());
  for (int i = 0; i < 1000 && store.requests().size() < 2; ++i) usleep(10000);
  ASSERT_EQ(store.requests().size(), 2u) << "the download never began";
  test::OpenApp app(dest);
  EXPECT_EQ(waitFor(installer), 75);
  const json report = json::parse(test::readFile(output));
  EXPECT_EQ(report["status"], "deferred");
  EXPECT_GT(report["bytes_downloaded"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(copyHasVersion(dest, "1.0.0"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1) << "left in the destination";
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
