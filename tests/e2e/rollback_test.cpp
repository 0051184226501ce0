// The earlier copy that an update keeps beside the app, going back to it with
// --rollback, and unattended runs after a rollback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

class RollbackTest : public test::InstallerTest {
 protected:
  /// A release of the sample app naming `version`: every file as the sample's, times
  /// included, but its Info.plist. Made once per test.
  fs::path release(const std::string& version) {
    const fs::path app = programs_ / ("kept-" + version) / "Lumafen.app";
    if (fs::exists(app)) return app;
    fs::create_directories(app.parent_path());
    EXPECT_EQ(test::runProgram("/bin/cp", {"-a", LocalStore::sampleApp().string(), app.string()}).status, 0);
    const fs::path plist = app / "Contents/Info.plist";
    std::string text = test::readFile(plist);
    for (std::size_t at = 0; (at = text.find("<string>1.0.0</string>", at)) != std::string::npos; ++at)
      text.replace(at, 22, "<string>" + version + "</string>");
    fs::remove(plist);
    std::ofstream(plist) << text;
    return app;
  }
  std::unique_ptr<LocalStore> store(const std::string& version) {
    return std::make_unique<LocalStore>(std::vector<std::string>{"--app", release(version).string(), "--version", version});
  }
  ProgramResult run(const LocalStore& store, std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--dest", dest_.string()});
    return runHeadless(store.baseUrl(), arguments);
  }
  void install(const std::string& version, std::vector<std::string> arguments = {}) {
    const ProgramResult result = run(*store(version), arguments);
    ASSERT_EQ(result.out, okLine(dest_, version)) << result.err;
  }
  static json objectOf(const ProgramResult& result) { return json::parse(result.out); }
  static std::string versionAt(const fs::path& app) {
    const std::string text = test::readFile(app / "Contents/Info.plist");
    const auto at = text.find("<key>CFBundleShortVersionString</key>");
    const auto start = text.find("<string>", at) + 8;
    return text.substr(start, text.find("</string>", start) - start);
  }
  static ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dest_)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  const fs::path dest_ = work_ / "Applications";
  const fs::path bundle_ = dest_ / "Lumafen.app";
  const fs::path kept_ = dest_ / ".Lumafen.app.previous";
};

// An update keeps the copy it replaces, one copy only, whose unchanged files share
// their data with the new copy's; the next update replaces it.
TEST_F(RollbackTest, UpdateKeepsTheEarlierCopySharingUnchangedFiles) {
  install("1.0.0");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
  install("2.0.0");
  EXPECT_EQ(names(), (std::vector<std::string>{".Lumafen.app.previous", "Lumafen.app"}));
  EXPECT_EQ(versionAt(kept_), "1.0.0");
  std::size_t shared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const fs::path earlier = kept_ / fs::relative(entry.path(), bundle_);
    const bool same = test::readFile(entry.path()) == test::readFile(earlier);
    EXPECT_EQ(inodeOf(entry.path()) == inodeOf(earlier), same) << entry.path();
    shared += same;
  }
  EXPECT_GE(shared, 4u);
  EXPECT_NE(inodeOf(bundle_ / "Contents/Info.plist"), inodeOf(kept_ / "Contents/Info.plist"));
  install("3.0.0");
  EXPECT_EQ(names(), (std::vector<std::string>{".Lumafen.app.previous", "Lumafen.app"}));
  EXPECT_EQ(versionAt(kept_), "2.0.0");
  expectNoLitter();
}

// A rollback puts the kept copy back and keeps the one it replaced; unattended runs
// then leave it while the store offers the version it went back from. A newer
// release, or an install asked for by name, ends that.
TEST_F(RollbackTest, RollbackPutsTheKeptCopyBackAndUnattendedRunsLeaveIt) {
  install("1.0.0");
  install("2.0.0");
  const auto offering2 = store("2.0.0");
  const fs::path metrics = work_ / "lumafen.prom";
  const ProgramResult back = run(*offering2, {"--rollback", "--json", "--metrics-file", metrics.string()});
  ASSERT_EQ(back.status, 0) << back.err;
  const json report = objectOf(back);
  EXPECT_EQ(report["status"], "rolled_back");
  EXPECT_EQ(report["changed"], true);
  EXPECT_EQ(report["version_before"], "2.0.0");
  EXPECT_EQ(report["version_after"], "1.0.0");
  EXPECT_EQ(report["bytes_downloaded"], 0);
  EXPECT_EQ(report["message"], "Lumafen 1.0.0 is back at " + bundle_.string() +
                                   "; the copy of 2.0.0 it replaced is kept to go back to.");
  EXPECT_TRUE(report["mode"].is_null()) << "nothing was fetched";
  EXPECT_NE(test::readFile(metrics).find(",outcome=\"rolled_back\"} 1"), std::string::npos)
      << test::readFile(metrics);
  EXPECT_TRUE(offering2->requests().empty()) << "a rollback asks the store nothing";
  EXPECT_EQ(versionAt(bundle_), "1.0.0");
  EXPECT_EQ(versionAt(kept_), "2.0.0");

  // While the store offers 2.0.0: left, nothing downloaded, the run a success.
  for (int time = 0; time < 2; ++time) {
    const ProgramResult left = run(*offering2, {"--if-needed", "--json"});
    EXPECT_EQ(left.status, 0);
    const json leftReport = objectOf(left);
    EXPECT_EQ(leftReport["status"], "held");
    EXPECT_EQ(leftReport["changed"], false);
    EXPECT_EQ(leftReport["version_after"], "1.0.0");
    EXPECT_EQ(leftReport["message"], "Lumafen 1.0.0 at " + bundle_.string() +
                                         " was rolled back from 2.0.0, which the store still offers; it stays until "
                                         "the store offers another release or an install without --if-needed.");
    EXPECT_EQ(run(*offering2, {"--if-needed"}).out, okLine(dest_, "1.0.0"));
  }
  for (const auto& request : offering2->requests()) EXPECT_NE(request.method, "GET") << request.path;
  // A check answers as such a run would only when asked to; a plain one sees the release.
  const ProgramResult heldCheck = run(*offering2, {"--check", "--if-needed"});
  EXPECT_EQ(heldCheck.status, 0);
  EXPECT_EQ(heldCheck.out, "held 1.0.0 " + platform::chip() + " " + bundle_.string() + "\n");
  EXPECT_EQ(objectOf(run(*offering2, {"--check", "--if-needed", "--json"}))["message"],
            "Lumafen 1.0.0 at " + bundle_.string() +
                " was rolled back from 2.0.0, which the store still offers; it stays until the store offers another "
                "release or an install without --if-needed.");
  const ProgramResult plainCheck = run(*offering2, {"--check"});
  EXPECT_EQ(plainCheck.status, 2);
  EXPECT_EQ(plainCheck.out, "update_available 1.0.0 2.0.0 " + platform::chip() + " " + bundle_.string() + "\n");
  EXPECT_EQ(versionAt(bundle_), "1.0.0");

  // What ends it: a newer release unattended, or an install by hand.
  const struct {
    const char* why;
    std::string version;
    std::vector<std::string> arguments;
  } endings[] = {
      {"a newer release", "3.0.0", {"--if-needed"}},
      {"an install by hand", "2.0.0", {}},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.why);
    ASSERT_EQ(run(*offering2, {"--rollback"}).status, 0);  // back to where the last one went
    ASSERT_EQ(run(*offering2, {"--rollback"}).status, 0);
    ASSERT_TRUE(fs::exists(dest_ / ".Lumafen.app.rolled-back-from"));
    install(ending.version, ending.arguments);
    EXPECT_FALSE(fs::exists(dest_ / ".Lumafen.app.rolled-back-from"));
    EXPECT_EQ(objectOf(run(*store(ending.version), {"--if-needed", "--json"}))["status"], "current");
  }
  expectNoLitter();
}

// Without a copy to go back to, a rollback fails with a sentence that says so, and
// changes nothing.
TEST_F(RollbackTest, RollbackWithoutAnEarlierCopyFailsAndChangesNothing) {
  const std::string none = "failed: There is no earlier copy of Lumafen at " + bundle_.string() +
                           " to roll back to; one is kept only after an update.\n";
  const std::string incomplete =
      "failed: The earlier copy at " + kept_.string() + " is not a complete Lumafen app; nothing was changed.\n";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string line;
  } cases[] = {
      {"no destination", [] {}, none},
      {"only the app", [&] { install("1.0.0"); }, none},
      {"a link to an app as the kept copy", [&] { fs::create_directory_symlink(release("0.9.0"), kept_); }, incomplete},
      {"a file as the kept copy", [&] { test::writeFile(kept_, "not an app"); }, incomplete},
      {"a copy without Contents/MacOS",
       [&] { test::writeFile(kept_ / "Contents/Info.plist", "<plist/>"); }, incomplete},
  };
  const auto offering = store("1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::vector<std::string> before = fs::exists(dest_) ? names() : std::vector<std::string>{};
    const ProgramResult result = run(*offering, {"--rollback"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(fs::exists(dest_) ? names() : std::vector<std::string>{}, before);
    if (fs::exists(bundle_)) {
      EXPECT_EQ(versionAt(bundle_), "1.0.0");
    }
    fs::remove_all(kept_);
  }
  expectNoLitter();
}

// For small disks no earlier copy is kept: an update removes the one it replaces
// and any kept before, and then there is nothing to go back to.
TEST_F(RollbackTest, NoKeptCopyWhenAskedNotTo) {
  install("1.0.0");
  install("2.0.0");
  ASSERT_TRUE(fs::exists(kept_));
  install("3.0.0", {"--no-keep-previous"});
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
  install("4.0.0", {"--no-keep-previous"});
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
  EXPECT_EQ(run(*store("4.0.0"), {"--rollback"}).status, 1);
  // A rollback asked not to keep the copy it replaces removes it.
  install("5.0.0");
  const ProgramResult back = run(*store("5.0.0"), {"--rollback", "--no-keep-previous"});
  EXPECT_EQ(back.out, okLine(dest_, "4.0.0")) << back.err;
  EXPECT_EQ(names(), (std::vector<std::string>{".Lumafen.app.rolled-back-from", "Lumafen.app"}));
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen
