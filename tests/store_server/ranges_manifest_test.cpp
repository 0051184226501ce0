// local-store's byte ranges and entry manifest: one range per request answered
// 206 with its exact Content-Range and the archive's total, everything else whole;
// the manifest served beside the archive, named in the answer and, with a key,
// under the v2 signature.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/manifest.h"
#include "signing_key.h"
#include "store/latest_release.h"
#include "support/local_store.h"
#include "support/sha256_hex.h"
#include "support/temp_folder.h"

namespace lumafen::test {
namespace {

using nlohmann::json;

const char* const kStorePath = "/api/v1/plugins/lumafen-store/collect/app-version";
const std::string kArchive = "/downloads/lumafen-1.0.0-arm64.zip";

// A new client for each call, so no connection or header carries over between requests. The result
// is false when the request failed, which is why callers check it before they read the status or
// body.
httplib::Result get(const LocalStore& store, const std::string& path, const httplib::Headers& headers = {}) {
  httplib::Client client(store.baseUrl());
  return client.Get(path, headers);
}

TEST(LocalStoreRangesTest, OneRangeIs206WithItsExactRangeAndEverythingElseTheWholeArchive) {
  LocalStore store;
  const auto whole = get(store, kArchive);
  ASSERT_TRUE(whole && whole->status == 200);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  const std::string& bytes = whole->body;
  const std::uint64_t total = bytes.size();
  // The rows below subtract up to 10 from the unsigned total and ask for bytes 10-19, so a very
  // small archive would wrap around or turn a 206 row into a 416.
  ASSERT_GT(total, 100u);
  const std::string t = std::to_string(total);
  // Range ends are inclusive, so the last valid position is one below the size.
  const std::string last = std::to_string(total - 1);

  const struct {
    std::string range;
    httplib::Headers more;
    int status;
    std::string contentRange;  // "": none
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-0", {}, 206, "bytes 0-0/" + t, 0, 1},
      {"bytes=10-19", {}, 206, "bytes 10-19/" + t, 10, 10},
      {"bytes=" + std::to_string(total - 10) + "-" + last, {}, 206,
       "bytes " + std::to_string(total - 10) + "-" + last + "/" + t, total - 10, 10},
      {"bytes=5-", {}, 206, "bytes 5-" + last + "/" + t, 5, total - 5},
      {"bytes=-7", {}, 206, "bytes " + std::to_string(total - 7) + "-" + last + "/" + t, total - 7, 7},
      {"bytes=-" + std::to_string(total + 5), {}, 206, "bytes 0-" + last + "/" + t, 0, total},
      {"bytes=" + std::to_string(total - 5) + "-" + std::to_string(total + 100), {}, 206,
       "bytes " + std::to_string(total - 5) + "-" + last + "/" + t, total - 5, 5},
      {"bytes=" + t + "-", {}, 416, "bytes */" + t, 0, 0},
      {"bytes=" + t + "-" + std::to_string(total + 9), {}, 416, "bytes */" + t, 0, 0},
      {"bytes=0-1,5-9", {}, 200, "", 0, total},
      {"bytes=10-19", {{"If-Range", "\"some-etag\""}}, 200, "", 0, total},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers = c.more;
    headers.emplace("Range", c.range);
    const auto answer = get(store, kArchive, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // A header that is absent reads as an empty string, so the 200 rows also check that no
    // Content-Range is sent.
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
    // The zeros in the 416 rows are only fillers; the type and body of a refusal are not compared.
    if (c.status == 416) continue;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(answer->body, bytes.substr(c.first, c.length));
  }
}

TEST(LocalStoreRangesTest, TheManifestIsServedBesideTheArchiveAndSignedWithIt) {
  TempFolder folder;
  const release::SigningKey maker = release::SigningKey::generate();
  // The key must be on disk before the store starts, since the store gets only its path.
  maker.save((folder / "maker.pem").string());
  LocalStore store({"--manifest", "--sign-key", (folder / "maker.pem").string()});

  httplib::Client client(store.baseUrl());
  const auto answer = client.Post(kStorePath, "{}", "application/json");
  ASSERT_TRUE(answer && answer->status == 200);
  // The position is fixed, so the arch is checked next: a change in the order of the assets stops
  // the test here and not in a confusing URL mismatch.
  const json asset = json::parse(answer->body).at("assets").at(2);
  ASSERT_EQ(asset.at("arch"), "arm64");
  EXPECT_EQ(asset.at("manifest").at("url"), kArchive + ".manifest");

  const auto manifestText = get(store, kArchive + ".manifest");
  ASSERT_TRUE(manifestText && manifestText->status == 200);
  // The digest is taken over the exact text served, so even a change in whitespace between answer
  // and download would fail.
  EXPECT_EQ(asset.at("manifest").at("sha256"), sha256Hex(manifestText->body));
  const Manifest manifest = readManifest(manifestText->body);
  const auto archive = get(store, kArchive);
  ASSERT_TRUE(archive);
  EXPECT_EQ(manifest.archiveSize, archive->body.size());
  EXPECT_EQ(manifest.archiveSha256, sha256Hex(archive->body));
  // Calling back() on an empty list is undefined, so the test must stop here if there are no
  // entries.
  ASSERT_FALSE(manifest.entries.empty());
  // An entry's range, fetched alone, is its local header onwards.
  const ManifestEntry& entry = manifest.entries.back();
  // The end is inclusive: an entry at offset 40 with length 10 is asked for as bytes=40-49.
  const auto range = get(store, kArchive, {{"Range", "bytes=" + std::to_string(entry.offset) + "-" +
                                                         std::to_string(entry.offset + entry.length - 1)}});
  ASSERT_TRUE(range && range->status == 206);
  EXPECT_EQ(range->body, archive->body.substr(entry.offset, entry.length));
  // These four bytes are the signature that opens a ZIP local file header.
  EXPECT_TRUE(range->body.starts_with("PK\x03\x04"));

  // The installer takes the manifest under the maker's key (the v2 signature).
  const Release release = releaseFromAnswer(answer->body, "arm64", store.baseUrl(), {maker.publicKey()});
  ASSERT_TRUE(release.manifest);
  // The answer holds only a path; the parsed release has the base URL put before it.
  EXPECT_EQ(release.manifest->url, store.baseUrl() + kArchive + ".manifest");
  EXPECT_EQ(release.manifestNote, "");
}

TEST(LocalStoreRangesTest, AGivenManifestIsServedAsItIsAndNoneWithoutTheOption) {
  TempFolder folder;
  // This text holds nothing but a format number, so getting it back unchanged shows that the store
  // passes the given file through without rebuilding it.
  writeFile(folder / "lying.json", "{\"format\": 99}\n");
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {{{"--manifest-file", (folder / "lying.json").string()}, 200}, {{}, 404}};
  // The options are fixed when a store is constructed, so each row needs a store of its own.
  for (const auto& c : cases) {
    LocalStore store(c.arguments);
    httplib::Client client(store.baseUrl());
    const auto answer = client.Post(kStorePath, "{}", "application/json");
    ASSERT_TRUE(answer);
    const json asset = json::parse(answer->body).at("assets").at(2);
    const auto served = get(store, kArchive + ".manifest");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(served->body, "{\"format\": 99}\n");
      EXPECT_EQ(asset.at("manifest").at("sha256"), sha256Hex(served->body));
    } else {
      // Without the option the answer must not name a manifest either, or an installer would be
      // sent to a 404.
      EXPECT_FALSE(asset.contains("manifest"));
    }
  }
}

}  // namespace
}  // namespace lumafen::test
