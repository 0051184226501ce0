// The entry manifest in the store's answer: the chosen asset's optional
// "manifest" member read strictly, and with trusted keys used only when the
// release's signature covers it (the v2 message).

#include <gtest/gtest.h>

#include <filesystem>

#include "archive_manifest.h"
#include "core/failure.h"
#include "core/manifest.h"
#include "core/release_signature.h"
#include "platform/signature.h"
#include "signing_key.h"
#include "store/latest_release.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using release::SigningKey;

// Builds store answers as JSON text, reads them with releaseFromAnswer and compares the resulting
// Release, or the message of the Failure thrown, with a table. answerWith and manifestMember make
// the text, so the cases differ mainly in the members they add to the arm64 asset. The first test
// passes no trusted keys and looks at form alone; the second signs with a fresh key and looks at
// what the signature covers. The last two leave the answer aside and pin the signed message and
// the manifest's digest, on which that cover rests.
const std::string kSha = "38491397e8732b8d9582fa90e7b65e3cb5f3c524479dce51954ed4004fc5fe57";
const std::string kManifestSha = "0c1f9dfb2a4a2bc0c9e3ba3c1f6cb0c7a0e32e1d4d3f9b4f4e0f5d6b8a9c7e21";
constexpr const char* kBase = "https://store.example";
constexpr const char* kUnreadable = "The Lumafen Store sent an answer the installer can't read.";
constexpr const char* kUntrusted =
    "The latest release isn't signed by a key this installer trusts. This installer only installs releases "
    "signed by their maker.";
constexpr const char* kNotCovered = "The release's list of files isn't signed, so the whole archive is downloaded.";

/// A store answer whose arm64 asset has `more` (members with a leading comma) besides its own.
std::string answerWith(const std::string& more) {
  // The text stops right after the digest's closing quote, so the added members land inside the
  // asset; an empty text leaves a plain asset without a manifest.
  return R"({"currentVersion":"2.4.1","assets":[{"os":"macos","arch":"arm64","package":"app-zip","url":"/a.zip",)"
         R"("sha256":")" + kSha + "\"" + more + "}]}";
}

std::string manifestMember(const std::string& url, const std::string& sha256) {
  // The values go in unescaped, so they must hold no quote or backslash.
  return R"(,"manifest":{"url":")" + url + R"(","sha256":")" + sha256 + R"("})";
}

TEST(ManifestAnswerTest, TheAssetsManifestIsReadStrictly) {
  // Announced in upper case but expected back in lower case below, so the reader has to fold the
  // digest.
  std::string upper = kManifestSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string more;
    std::string base;
    const char* url;  // nullptr: no manifest; "": the answer is refused
  } cases[] = {
      {"none", "", kBase, nullptr},
      {"relative", manifestMember("/a.zip.manifest", kManifestSha), kBase, "https://store.example/a.zip.manifest"},
      {"absolute https", manifestMember("https://cdn.example/m", upper), kBase, "https://cdn.example/m"},
      // Like the archive's: a URL that does not begin with "https://" is the store's path.
      {"plain http from the loopback store", manifestMember("/m", kManifestSha), "http://127.0.0.1:8",
       "http://127.0.0.1:8/m"},
      {"short digest", manifestMember("/m", kManifestSha.substr(1)), kBase, ""},
      {"digest not hex", manifestMember("/m", std::string(64, 'g')), kBase, ""},
      {"no digest", R"(,"manifest":{"url":"/m"})", kBase, ""},
      {"no url", R"(,"manifest":{"sha256":")" + kManifestSha + "\"}", kBase, ""},
      {"a member more", R"(,"manifest":{"url":"/m","size":1,"sha256":")" + kManifestSha + "\"}", kBase, ""},
      {"a text", R"(,"manifest":"/m")", kBase, ""},
      {"null", R"(,"manifest":null)", kBase, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null test comes first because a case without a manifest has no text to look into.
    if (c.url && !*c.url) {
      try {
        releaseFromAnswer(answerWith(c.more), "arm64", c.base);
        ADD_FAILURE() << "accepted";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, kUnreadable);
      }
      continue;
    }
    const Release release = releaseFromAnswer(answerWith(c.more), "arm64", c.base);
    EXPECT_EQ(release.sha256, kSha);
    // Fatal on a mismatch, since the lines below reach into the optional.
    ASSERT_EQ(release.manifest.has_value(), c.url != nullptr);
    if (c.url) {
      EXPECT_EQ(release.manifest->url, c.url);
      EXPECT_EQ(release.manifest->sha256, kManifestSha);
    }
    // Without trusted keys an unsigned manifest is taken without a remark.
    EXPECT_EQ(release.manifestNote, "");
  }
}

TEST(ManifestAnswerTest, WithTrustedKeysTheManifestIsUsedOnlyUnderTheSignature) {
  const SigningKey maker = SigningKey::generate();
  const std::vector<PublicKey> trusted{maker.publicKey()};
  const SignedRelease v1{.version = "2.4.1", .arch = "arm64", .sha256 = kSha};
  SignedRelease v2 = v1;
  // Setting manifestSha256 is what turns the signed message into its v2 form; v1 leaves it unset.
  v2.manifestSha256 = kManifestSha;
  SignedRelease otherManifest = v1;
  // A well-formed digest, so the refusal comes from the mismatch and not from the shape of the
  // value.
  otherManifest.manifestSha256 = std::string(64, 'e');
  auto signature = [&](const SignedRelease& release) { return R"(,"signature":")" + maker.sign(release) + "\""; };
  const std::string manifest = manifestMember("/m", kManifestSha);

  // manifestUsed and note count only where message is null. A v1 signature beside a manifest still
  // lets the release through, without the manifest and with a note, whereas a v2 signature whose
  // digest isn't the answer's refuses the release altogether.
  const struct {
    const char* name;
    std::string more;
    const char* message;  // nullptr: read
    bool manifestUsed;
    const char* note;
  } cases[] = {
      {"v1 without a manifest", signature(v1), nullptr, false, ""},
      {"v2 with its manifest", manifest + signature(v2), nullptr, true, ""},
      {"v1 with a manifest: the archive is installed whole", manifest + signature(v1), nullptr, false, kNotCovered},
      {"v2 naming another manifest", manifest + signature(otherManifest), kUntrusted, false, ""},
      {"v2 without the manifest in the answer", signature(v2), kUntrusted, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) {
      try {
        releaseFromAnswer(answerWith(c.more), "arm64", kBase, trusted);
        ADD_FAILURE() << "accepted";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, c.message);
      }
      continue;
    }
    const Release release = releaseFromAnswer(answerWith(c.more), "arm64", kBase, trusted);
    EXPECT_EQ(release.manifest.has_value(), c.manifestUsed);
    EXPECT_EQ(release.manifestNote, c.note);
  }
}

TEST(ManifestAnswerTest, TheWorkedExampleOfTheProtocolDocument) {
  // The document's manifest, read as the installer reads it, has the digest the
  // document gives, and the document's v2 signature is of the RFC 8032 key.
  const std::string document = test::readFile(std::filesystem::path(LUMAFEN_SOURCE_DIR) / "docs/store-protocol.md");
  const std::size_t start = document.find("```\n{\n \"format\": 1,");
  ASSERT_NE(start, std::string::npos);
  // Searching from start + 3 steps over the opening fence, which would otherwise be found again.
  const std::size_t end = document.find("```", start + 3);
  // Skips the fence and its line break (4 characters) and keeps the line break before the closing
  // fence, because the digest covers it. With start 100 and end 500 the text is the 396 characters
  // from 104 on.
  const std::string manifestText = document.substr(start + 4, end - start - 4);
  const Manifest manifest = readManifest(manifestText);
  EXPECT_EQ(manifest.entries.size(), 6u);
  EXPECT_EQ(manifest.archiveSha256, kSha);
  const std::string digest = "74ecad581b8abf8bb7dddb5d03579e65d454be0dea7d188c766ed43b58c10095";
  EXPECT_EQ(release::sha256OfBytes(manifestText), digest);
  const std::string signature =
      "bKD0UrrLNOymX3Vaas+NUzaD+9+j92Wel/FWHvx3sKKeUYJNU9YeLe+Mtw7lxA2BgXUEzm6n0IFGY1gwH4vYAA==";
  const auto key = platform::fromBase64("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=").value();
  PublicKey publicKey{};
  std::copy(key.begin(), key.end(), publicKey.begin());
  const SignedRelease release{.version = "2.4.1", .arch = "arm64", .sha256 = kSha, .manifestSha256 = digest};
  // The 126 bytes of the v1 form plus 64 hex digits and a line break make 191.
  EXPECT_EQ(signedMessage(release).size(), 191u);
  EXPECT_TRUE(platform::ed25519Verifies(publicKey, signedMessage(release), platform::fromBase64(signature).value()));
  for (const std::string& value : {digest, signature}) EXPECT_NE(document.find(value), std::string::npos) << value;
}

TEST(ManifestAnswerTest, TheV2MessageAddsTheManifestsDigestAsItsLastLine) {
  // os and package are left at their defaults, which the message shows as macos and app-zip.
  SignedRelease release{.version = "2.4.1", .arch = "arm64", .sha256 = kSha};
  EXPECT_EQ(signedMessage(release), "lumafen-setup release signature v1\n2.4.1\nmacos\narm64\napp-zip\n" + kSha + "\n");
  release.manifestSha256 = kManifestSha;
  EXPECT_EQ(signedMessage(release), "lumafen-setup release signature v2\n2.4.1\nmacos\narm64\napp-zip\n" + kSha + "\n" +
                                        kManifestSha + "\n");
}

}  // namespace
}  // namespace lumafen
