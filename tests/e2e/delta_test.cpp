// The built installer updating an earlier copy by fetching only what changed: the
// store names the release's manifest, a plain-http mirror serves the archive and
// the manifest and answers range requests, rightly or in the wrong ways servers do.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/installer_test.h"
#include "support/file_server.h"
#include "support/local_store.h"
#include "support/sha256_hex.h"
#include "support/zip_fixtures.h"
#include "tools/tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

/// Bytes that do not compress, so that archive sizes follow the files'.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

class DeltaTest : public InstallerTest {
 protected:
  /// Release 1.0.0 at `root`, changed by `change` for a later one.
  static void writeRelease(const fs::path& root, const std::string& version,
                           const std::function<void(const fs::path&)>& change = {}) {
    const fs::path contents = root / "Lumafen.app/Contents";
    writeFile(contents / "Info.plist", "<plist><string>" + version + "</string></plist>");
    writeFile(contents / "MacOS/Lumafen", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(contents / "MacOS/Lumafen", fs::perms(0755));
    for (int i = 0; i < 20; ++i) writeFile(contents / "Resources" / ("part" + std::to_string(i)), noise(64 << 10, i + 1));
    writeFile(contents / "Resources/old-only", "dropped later");
    // A name with a newline, changed in the point release.
    writeFile(contents / "Resources/two\nlines", "a name with a newline, " + version);
    fs::create_symlink("Resources/part0", contents / "current");
    if (change) change(contents);
  }

  /// The point release: the executable and one resource changed, one added, one
  /// removed, one made executable.
  static void pointRelease(const fs::path& contents) {
    writeFile(contents / "MacOS/Lumafen", "#!/bin/sh\necho 1.0.1, rebuilt\n");
    writeFile(contents / "Resources/part7", noise(64 << 10, 777));
    writeFile(contents / "Resources/added", "new in 1.0.1");
    fs::remove(contents / "Resources/old-only");
    fs::permissions(contents / "Resources/part3", fs::perms(0755));
  }

  void SetUp() override {
    writeRelease(work_ / "v1", "1.0.0");
    writeRelease(work_ / "v2", "1.0.1", pointRelease);
    zipFolder(work_ / "v1", work_ / "v1.zip", ZipTool::InfoZip);
    zipFolder(work_ / "v2", work_ / "v2.zip", ZipTool::InfoZip);
    archive_ = readFile(work_ / "v2.zip");
    const ProgramResult made = runProgram(LUMAFEN_BUILD_DIR "/bin/release-signer", {"manifest", (work_ / "v2.zip").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    manifest_ = made.out;
    expected_ = withoutTimes(snapshotTree(work_ / "v2/Lumafen.app"));
    installEarlierCopy();
  }

  /// The earlier copy, put there by a full install of 1.0.0.
  void installEarlierCopy() {
    fs::remove_all(destination());
    LocalStore first({"--zip", (work_ / "v1.zip").string()});
    const ProgramResult installed = runHeadless(first.baseUrl(), {"--dest", destination().string()});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }

  fs::path destination() const { return work_ / "Applications"; }
  fs::path bundle() const { return destination() / "Lumafen.app"; }

  static TreeSnapshot withoutTimes(TreeSnapshot tree) {
    for (auto& [path, entry] : tree) entry.mtime = 0, entry.mtimeNanoseconds = 0;
    return tree;
  }

  /// Runs the update against a store whose answer names `manifest` (its digest
  /// `manifestSha`, the real one unless given) beside the point release's archive,
  /// both served by `mirror`.
  ProgramResult update(FileServer& mirror, const std::string& manifest, std::optional<std::string> manifestSha = {},
                       bool serveManifest = true, const std::vector<std::string>& environment = {}) {
    mirror.put("/downloads/v2.zip", archive_);
    if (serveManifest) mirror.put("/downloads/v2.manifest.json", manifest);
    Json asset{{"os", "macos"}, {"arch", platform::chip()}, {"package", "app-zip"}, {"url", "/downloads/v2.zip"},
               {"sha256", sha256Hex(archive_)},
               {"manifest", {{"url", "/downloads/v2.manifest.json"}, {"sha256", manifestSha.value_or(sha256Hex(manifest))}}}};
    const fs::path answer = work_ / "answer.json";
    std::ofstream(answer) << Json{{"currentVersion", "1.0.1"}, {"downloadsPaused", false}, {"assets", {asset}}}.dump();
    LocalStore store({"--store-body", answer.string()});
    return runHeadless(store.baseUrl(), {"--json", "--mirror", mirror.url(), "--dest", destination().string()},
                       environment);
  }

  std::string archive_, manifest_;
  TreeSnapshot expected_;
};

// Each note the run printed on standard error that names the fallback.
int fallbackNotes(const std::string& err) {
  int notes = 0;
  for (std::size_t at = 0; (at = err.find("The update downloads the whole archive", at)) != std::string::npos; ++at) ++notes;
  return notes;
}

// The point release replaces the earlier copy exactly, fetching a small part of
// the archive: the manifest and the changed entries' ranges, nothing more.
TEST_F(DeltaTest, UpdateFetchesOnlyWhatChanged) {
  FileServer mirror;
  const ProgramResult result = update(mirror, manifest_);
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = Json::parse(result.out);
  EXPECT_EQ(report["mode"], "delta");
  EXPECT_TRUE(report["fallback"].is_null());
  EXPECT_EQ(report["version_after"], "1.0.1");
  const std::uint64_t downloaded = report["bytes_downloaded"];
  EXPECT_EQ(downloaded, mirror.bytesSent());
  EXPECT_LT(downloaded, archive_.size() / 5) << "of an archive of " << archive_.size();
  EXPECT_GE(report["bytes_reused"].get<std::uint64_t>(), 18u * (64 << 10));
  EXPECT_GE(mirror.rangeRequests(), 1);
  EXPECT_EQ(withoutTimes(snapshotTree(bundle())), expected_);
  // Beside it only the earlier copy, kept to go back to, whose reused files are the new copy's.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 2);
  std::size_t shared = 0;
  std::error_code none;
  for (const auto& entry : fs::recursive_directory_iterator(bundle()))
    if (entry.is_regular_file() && !entry.is_symlink())
      shared += fs::equivalent(entry.path(), destination() / ".Lumafen.app.previous" / fs::relative(entry.path(), bundle()),
                               none);
  EXPECT_GE(shared, 18u);
  EXPECT_EQ(fallbackNotes(result.err), 0) << result.err;
  expectNoLitter();
}

// Whatever keeps the update from using the installed copy, the run downloads the
// whole archive in the same run, once, says why in one note and in the report,
// and ends with the point release in place.
TEST_F(DeltaTest, FallbacksEndInstalledAndSaySo) {
  struct Case {
    const char* what;
    FileServer::Ranges ranges;
    std::function<std::string(const std::string& manifest)> manifest;
    const char* reason;
    bool noManifest = false;
    bool copyMostlyGone = false;
  };
  auto same = [](const std::string& manifest) { return manifest; };
  const std::vector<Case> cases = {
      {"a server that ignores ranges", FileServer::Ranges::ignore, same, "200"},
      {"a range other than asked", FileServer::Ranges::shifted, same, "range"},
      {"a wrong total length", FileServer::Ranges::wrongTotal, same, ""},
      {"a multipart answer", FileServer::Ranges::multipart, same, ""},
      {"the asked range with other bytes", FileServer::Ranges::wrongBytes, same, "built"},
      {"a gzip-encoded range", FileServer::Ranges::encoded, same, "encoded (gzip)"},
      {"no manifest", FileServer::Ranges::honour, same, "manifest", true},
      {"an entry whose digest fails", FileServer::Ranges::honour,
       [](const std::string& manifest) {
         // The changed executable's digest, as a manifest that lies about it says.
         Json json = Json::parse(manifest);
         for (Json& entry : json["entries"])
           if (entry["path"] == "Lumafen.app/Contents/MacOS/Lumafen") entry["sha256"] = std::string(64, 'e');
         return json.dump();
       },
       "SHA-256"},
      {"a manifest of an archive longer than the store's", FileServer::Ranges::honour,
       [](const std::string& manifest) {
         Json json = Json::parse(manifest);
         json["archive"]["size"] = json["archive"]["size"].get<std::uint64_t>() + 1000;
         return json.dump();
       },
       "the file's length"},
      {"changes over half of the archive", FileServer::Ranges::honour, same, "more than half", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installEarlierCopy();
    if (c.copyMostlyGone) fs::remove_all(bundle() / "Contents/Resources");
    FileServer mirror;
    mirror.setRanges(c.ranges);
    // Without the manifest on the mirror, its address answers 404.
    const ProgramResult result = update(mirror, c.manifest(manifest_), {}, !c.noManifest);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json report = Json::parse(result.out);
    EXPECT_EQ(report["mode"], "full");
    ASSERT_TRUE(report["fallback"].is_string()) << result.out;
    EXPECT_NE(report["fallback"].get<std::string>().find(c.reason), std::string::npos) << report["fallback"];
    EXPECT_EQ(fallbackNotes(result.err), 1) << result.err;
    EXPECT_GE(report["bytes_downloaded"].get<std::uint64_t>(), archive_.size());
    EXPECT_TRUE(withoutTimes(snapshotTree(bundle())) == expected_) << "not the point release";
    expectNoLitter();
  }
}

// The manifest's address: a redirect to another server is followed (the digest
// carries the trust, as for the archive); a manifest past the reader's limit,
// sent chunked so that its length is not known before, is given up as it grows.
TEST_F(DeltaTest, TheManifestsAddressIsHeldToTheDownloadsRules) {
  {
    FileServer mirror, elsewhere;
    elsewhere.put("/lists/v2.json", manifest_);
    mirror.redirect("/downloads/v2.manifest.json", elsewhere.url("/lists/v2.json"));
    const ProgramResult result = update(mirror, manifest_, {}, false);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Json::parse(result.out)["mode"], "delta") << result.out << result.err;
    EXPECT_EQ(withoutTimes(snapshotTree(bundle())), expected_);
  }
  installEarlierCopy();
  FileServer mirror;
  mirror.setChunked(true);
  const ProgramResult result = update(mirror, std::string((66u << 20), ' '));
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = Json::parse(result.out);
  EXPECT_EQ(report["mode"], "full");
  EXPECT_NE(report["fallback"].get<std::string>().find("larger than 64.0 MiB"), std::string::npos) << report["fallback"] << result.err;
  EXPECT_EQ(fallbackNotes(result.err), 1) << result.err;
  EXPECT_EQ(withoutTimes(snapshotTree(bundle())), expected_);
  expectNoLitter();
}

// A manifest that fails its digest, or that lies about its entries, is refused:
// the run fails with nothing written, the earlier copy as it was.
TEST_F(DeltaTest, LyingManifestsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<Json(Json)> lie;
    bool wrongDigest = false;
  };
  const std::vector<Case> cases = {
      {"a digest other than the store's", [](Json json) { return json; }, true},
      {"another archive", [](Json json) { json["archive"]["sha256"] = std::string(64, 'c'); return json; }},
      {"a .. path", [](Json json) { json["entries"][3]["path"] = "Lumafen.app/../escape"; return json; }},
      {"an absolute path", [](Json json) { json["entries"][3]["path"] = "/tmp/escape"; return json; }},
      {"two entries for one path", [](Json json) { json["entries"][4]["path"] = json["entries"][3]["path"]; return json; }},
      {"overlapping ranges", [](Json json) { json["entries"][4]["offset"] = json["entries"][4]["offset"].get<std::uint64_t>() - 1; return json; }},
      {"a range past the archive", [](Json json) { json["entries"].back()["length"] = 1u << 30; return json; }},
  };
  const TreeSnapshot before = snapshotTree(bundle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (snapshotTree(bundle()) != before) installEarlierCopy();
    FileServer mirror;
    const std::string manifest = c.lie(Json::parse(manifest_)).dump();
    const ProgramResult result = update(mirror, manifest, c.wrongDigest ? std::optional(std::string(64, 'd')) : std::nullopt);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(fallbackNotes(result.err), 0) << result.err;
    EXPECT_EQ(Json::parse(result.out)["status"], "failed");
    EXPECT_EQ(mirror.rangeRequests(), 0);
    EXPECT_TRUE(snapshotTree(bundle()) == before) << "the earlier copy changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 1);
    expectNoLitter();
  }
}

// The most archive size holds for an update by ranges as for a whole download:
// an archive larger than it is refused with the same sentence, nothing fetched.
TEST_F(DeltaTest, TheMostArchiveSizeHoldsForAnUpdateByRanges) {
  const TreeSnapshot before = snapshotTree(bundle());
  FileServer mirror;
  const std::string most = std::to_string(archive_.size() - 1);
  const ProgramResult result = update(mirror, manifest_, {}, true, {"LUMAFEN_MAX_ARCHIVE_SIZE=" + most});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const Json report = Json::parse(result.out);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_NE(report["message"].get<std::string>().find("the most the installer takes"), std::string::npos)
      << report["message"];
  EXPECT_EQ(mirror.rangeRequests(), 0);
  EXPECT_TRUE(snapshotTree(bundle()) == before) << "the earlier copy changed";
  expectNoLitter();
}

// An update killed while it fetches leaves the earlier copy whole; the next run
// clears what the dead one left and updates.
TEST_F(DeltaTest, KilledMidUpdateLeavesTheEarlierCopyWhole) {
  const TreeSnapshot before = snapshotTree(bundle());
  FileServer mirror;
  mirror.setRanges(FileServer::Ranges::hold);
  mirror.put("/downloads/v2.zip", archive_);
  mirror.put("/downloads/v2.manifest.json", manifest_);
  Json asset{{"os", "macos"}, {"arch", platform::chip()}, {"package", "app-zip"}, {"url", "/downloads/v2.zip"},
             {"sha256", sha256Hex(archive_)},
             {"manifest", {{"url", "/downloads/v2.manifest.json"}, {"sha256", sha256Hex(manifest_)}}}};
  const fs::path answer = work_ / "answer.json";
  std::ofstream(answer) << Json{{"currentVersion", "1.0.1"}, {"downloadsPaused", false}, {"assets", {asset}}}.dump();
  LocalStore store({"--store-body", answer.string()});
  const pid_t run = startHeadless({"--mirror", mirror.url(), "--dest", destination().string()},
                                  environment(store.baseUrl()));
  for (int i = 0; i < 1000 && !mirror.holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(mirror.holding());
  ::kill(run, SIGKILL);
  EXPECT_EQ(waitFor(run), 128 + SIGKILL);
  EXPECT_EQ(snapshotTree(bundle()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 1);

  mirror.setRanges(FileServer::Ranges::honour);
  const ProgramResult next = runHeadless(store.baseUrl(), {"--json", "--mirror", mirror.url(), "--dest", destination().string()});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Json::parse(next.out)["mode"], "delta");
  EXPECT_EQ(withoutTimes(snapshotTree(bundle())), expected_);
  expectNoLitter();
}

}  // namespace
}  // namespace lumafen::test
