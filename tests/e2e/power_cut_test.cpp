// A power cut at every step of an install, of a replacement and of a rollback, on
// a file system that keeps only what was flushed (power-cut-fs): after the
// "reboot" and the next run's recovery, the destination holds the complete earlier
// copy or the complete new one, byte for byte, the copy kept to go back to is
// whole too, and the next run succeeds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/installer_test.h"
#include "install/replacement.h"
#include "platform/files.h"
#include "support/file_server.h"
#include "support/local_store.h"
#include "support/sha256_hex.h"
#include "support/zip_fixtures.h"
#include "tools/tree_snapshot.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using test::LocalStore;
using test::ProgramResult;
using test::TempFolder;
using test::TreeSnapshot;
using test::ZipEntrySpec;

const fs::path kFileSystem = fs::path(LUMAFEN_BUILD_DIR) / "tests/power-cut-fs";
const fs::path kDitto = fs::path(LUMAFEN_HELPER_DIR) / "ditto";

// power-cut-fs mounted at a folder for as long as it lives.
class PowerCutMount {
 public:
  PowerCutMount(const fs::path& point, bool exchange) : point_(point) {
    fs::create_directories(point);
    std::vector<std::string> text{kFileSystem.string(), point.string()};
    if (!exchange) text.insert(text.begin() + 1, "--no-exchange");
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 200 && !mounted(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~PowerCutMount() {
    ::umount2(point_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool mounted() const { return fs::exists(point_ / ".power-cut"); }
  void command(const std::string& text) const {
    std::ofstream(point_ / ".power-cut") << text;
  }
  /// Whether the power was cut since the last "cut N …".
  bool wasCut() const {
    std::ifstream in(point_ / ".power-cut");
    std::string steps, count, cut;
    int value = 0;
    in >> steps >> count >> cut >> value;
    return value == 1;
  }

 private:
  fs::path point_;
  pid_t pid_ = -1;
};

// Two versions of a small app that differ in every file's content and in one name,
// so that a mix of the two, or an empty or short file, shows; but for a few larger
// resources both hold alike, which an update by delta reuses.
std::vector<ZipEntrySpec> appEntries(const std::string& version) {
  const std::string filler(3000 + version.size() * 1000, version[0]);
  std::vector<ZipEntrySpec> entries{
      {"Lumafen.app/", 040755, ""},
      {"Lumafen.app/Contents/", 040755, ""},
      {"Lumafen.app/Contents/MacOS/", 040755, ""},
      {"Lumafen.app/Contents/MacOS/Lumafen", 0100755, "#!/bin/sh\necho " + version + "\n" + filler},
      {"Lumafen.app/Contents/Info.plist", 0100644, "<version>" + version + "</version>\n" + filler},
      {"Lumafen.app/Contents/Resources/", 040755, ""},
      {"Lumafen.app/Contents/Resources/Current", 0120777, "../Info.plist"},
      {"Lumafen.app/Contents/Resources/only-" + version, 0100600, filler + version},
  };
  for (int i = 0; i < 3; ++i)
    entries.push_back({"Lumafen.app/Contents/Resources/shared-" + std::to_string(i), 0100644,
                       std::string(12000, static_cast<char>('a' + i))});
  return entries;
}

struct Scenario {
  const char* name;
  bool exchange;          // whether the file system can exchange two names
  bool workspaceOnMount;  // else the new copy is copied in from another file system
  bool earlierCopy;
  /// Whether the store names the release's manifest, so that the update fetches
  /// only what changed (from a mirror that answers ranges) and builds the new copy
  /// from the earlier one.
  bool delta = false;
  bool rollback = false;  // the run cut short goes back to the kept copy
};

class PowerCutTest : public test::InstallerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "mounting the test file system needs root and /dev/fuse";
    for (const std::string version : {"1.0.0", "2.0.0"}) {
      const fs::path archive = fixtures_ / (version + ".zip");
      test::writeCraftedZip(archive, appEntries(version));
      const fs::path reference = fixtures_ / ("unpacked-" + version);
      ASSERT_EQ(test::runProgram(kDitto.string(), {"-x", "-k", archive.string(), reference.string()}).status, 0);
      references_[version] = test::snapshotTree(reference / "Lumafen.app");
    }
  }

  ProgramResult install(const LocalStore& store, const fs::path& temporary, const std::string& mirror = "") {
    std::vector<std::string> arguments{"--dest", (mount_ / "Applications").string()};
    if (!mirror.empty()) arguments.insert(arguments.end(), {"--mirror", mirror});
    return runHeadless(store.baseUrl(), arguments, {"TMPDIR=" + temporary.string()});
  }

  /// A store whose answer names 2.0.0's archive and manifest, both on `mirror`.
  std::unique_ptr<LocalStore> storeWithManifest(test::FileServer& mirror) {
    const fs::path archive = fixtures_ / "2.0.0.zip";
    const ProgramResult made = test::runProgram(LUMAFEN_BUILD_DIR "/bin/release-signer", {"manifest", archive.string()});
    if (made.status != 0) throw std::runtime_error(made.err);
    const std::string bytes = test::readFile(archive);
    mirror.put("/downloads/2.0.0.zip", bytes);
    mirror.put("/downloads/2.0.0.manifest.json", made.out);
    const std::string answer = "{\"currentVersion\":\"2.0.0\",\"downloadsPaused\":false,\"assets\":[{\"os\":\"macos\","
                               "\"arch\":\"" + platform::chip() + "\",\"package\":\"app-zip\",\"url\":\"/downloads/2.0.0.zip\","
                               "\"sha256\":\"" + test::sha256Hex(bytes) + "\",\"manifest\":{\"url\":"
                               "\"/downloads/2.0.0.manifest.json\",\"sha256\":\"" + test::sha256Hex(made.out) + "\"}}]}";
    std::ofstream(fixtures_ / "answer.json") << answer;
    return std::make_unique<LocalStore>(std::vector<std::string>{"--store-body", (fixtures_ / "answer.json").string()});
  }

  /// The bundle (or, with `kept`, the copy kept to go back to) as it is now; empty
  /// when there is none. Without times after an
  /// update by delta: its reused files keep the earlier copy's, its folders the
  /// time they were made.
  TreeSnapshot bundle(bool kept = false) const {
    const fs::path path = mount_ / (kept ? "Applications/.Lumafen.app.previous" : "Applications/Lumafen.app");
    TreeSnapshot tree = fs::exists(path) ? test::snapshotTree(path) : TreeSnapshot{};
    if (timesDiffer_) {
      for (auto& [name, entry] : tree) entry.mtime = 0, entry.mtimeNanoseconds = 0;
    }
    return tree;
  }
  bool isWhole(const TreeSnapshot& copy) const { return copy == reference("1.0.0") || copy == reference("2.0.0"); }
  /// A reference as bundle() reads it.
  TreeSnapshot reference(const std::string& version) const {
    TreeSnapshot tree = references_.at(version);
    if (timesDiffer_) {
      for (auto& [name, entry] : tree) entry.mtime = 0, entry.mtimeNanoseconds = 0;
    }
    return tree;
  }

  void run(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    PowerCutMount mount(mount_, scenario.exchange);
    if (!mount.mounted()) GTEST_SKIP() << "power-cut-fs could not be mounted here";
    const fs::path temporary = scenario.workspaceOnMount ? mount_ / "tmp" : tmp_.path();
    fs::create_directories(temporary);
    fs::create_directories(mount_ / "Applications");
    LocalStore earlier({"--zip", (fixtures_ / "1.0.0.zip").string(), "--version", "1.0.0"});
    test::FileServer mirror;
    const std::unique_ptr<LocalStore> later =
        scenario.delta ? storeWithManifest(mirror)
                       : std::make_unique<LocalStore>(
                             std::vector<std::string>{"--zip", (fixtures_ / "2.0.0.zip").string(), "--version", "2.0.0"});
    const std::string through = scenario.delta ? mirror.url() : "";
    if (scenario.earlierCopy) {
      ASSERT_EQ(install(earlier, temporary).out, okLine(mount_ / "Applications", "1.0.0"));
      ASSERT_EQ(bundle(), reference("1.0.0"));
    }
    if (scenario.rollback) {
      ASSERT_EQ(install(*later, temporary).out, okLine(mount_ / "Applications", "2.0.0"));
      ASSERT_EQ(bundle(true), reference("1.0.0"));
    }
    timesDiffer_ = scenario.delta;
    // (The fixture's Info.plist names no version a reader finds: a rollback's line shows none.)
    const std::string done = okLine(mount_ / "Applications", scenario.rollback ? "-" : "2.0.0");
    mount.command("sync");
    mount.command("save");

    // At every step a cut that finds the metadata as the last step left it and the
    // data as last flushed; once the run is over, a cut that finds only what was
    // flushed. Either way the next run's recovery leaves a whole copy, and the next
    // run succeeds.
    const std::string bundlePath = (mount_ / "Applications/Lumafen.app").string();
    int cuts = 0;
    for (long step = 1; step < 5000; ++step) {
      mount.command("restore");
      mount.command("cut " + std::to_string(step) + " metadata");
      const ProgramResult run =
          scenario.rollback ? runHeadless(later->baseUrl(), {"--rollback", "--dest", (mount_ / "Applications").string()},
                                          {"TMPDIR=" + temporary.string()})
                            : install(*later, temporary, through);
      const bool cut = mount.wasCut();
      if (!cut) {
        ASSERT_EQ(run.out, done);
      }
      SCOPED_TRACE(cut ? "power cut at step " + std::to_string(step) : "power cut after the run");
      mount.command("reboot");
      recoverReplacement(bundlePath);
      const TreeSnapshot after = bundle(), kept = bundle(true);
      if (!cut) {
        EXPECT_EQ(after, reference(scenario.rollback ? "1.0.0" : "2.0.0"))
            << "the run said ok, but its copy was not flushed";
      } else if (scenario.rollback) {
        EXPECT_TRUE(isWhole(after) && isWhole(kept) && after != kept)
            << "not one whole copy in place and the other kept; " << after.size() << " and " << kept.size()
            << " entries";
      } else if (scenario.earlierCopy) {
        EXPECT_TRUE(after == reference("1.0.0") || after == reference("2.0.0"))
            << "neither copy whole; " << after.size() << " entries";
      } else {
        EXPECT_TRUE(after.empty() || after == reference("2.0.0")) << after.size() << " entries";
      }
      EXPECT_TRUE(kept.empty() || isWhole(kept)) << "the kept copy is not whole; " << kept.size() << " entries";
      ASSERT_EQ(install(*later, temporary, through).out, okLine(mount_ / "Applications", "2.0.0"));
      EXPECT_EQ(bundle(), reference("2.0.0"));
      for (const std::string& name : platform::namesStartingWith((mount_ / "Applications").string(), ""))
        EXPECT_TRUE(name == "Lumafen.app" || name == ".Lumafen.app.previous") << name << " was left behind";
      if (scenario.workspaceOnMount) {
        EXPECT_TRUE(fs::is_empty(temporary));
      }
      if (HasFailure() || !cut) break;
      ++cuts;
    }
    EXPECT_GT(cuts, scenario.rollback ? 3 : 10) << "the run took fewer steps than expected";
    if (scenario.delta) {
      EXPECT_GT(mirror.rangeRequests(), 0) << "no update fetched by ranges";
    }
  }

  fs::path mount_ = work_ / "mnt";
  TempFolder fixtures_;
  std::map<std::string, TreeSnapshot> references_;
  bool timesDiffer_ = false;
};

TEST_F(PowerCutTest, ReplacingByExchangeInOneFileSystem) {
  run({"exchange, workspace beside the destination", true, true, true});
}

TEST_F(PowerCutTest, ReplacingByTwoRenames) {
  run({"two renames, workspace beside the destination", false, true, true});
}

TEST_F(PowerCutTest, ReplacingWithACopyFromAnotherFileSystem) {
  run({"exchange, new copy copied from the temporary folder", true, false, true});
}

TEST_F(PowerCutTest, UpdateThatFetchesOnlyWhatChanged) {
  run({"an update by delta, built beside the earlier copy", true, true, true, true});
}

TEST_F(PowerCutTest, FirstInstall) {
  run({"no earlier copy", true, true, false});
}

TEST_F(PowerCutTest, RollingBackByExchange) {
  run({"rollback by exchange", true, true, true, false, true});
}

TEST_F(PowerCutTest, RollingBackByRenames) {
  run({"rollback by renames", false, true, true, false, true});
}

}  // namespace
}  // namespace lumafen
