// Signed releases: the signed message, canonical base64, the trusted keys from the
// built-in text and the administrators' folder, and the check of the chosen asset's
// signature inside the reading of the store's answer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/failure.h"
#include "core/release_signature.h"
#include "platform/signature.h"
#include "signing_key.h"
#include "store/latest_release.h"
#include "store/signature_check.h"
#include "store/trusted_keys.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using release::SigningKey;

// Follows a signature from its text to the decision on a release. The first tests pin the pieces:
// the signed message, base64 and the key file text. TrustedKeysTest then lays out real files with
// real owners and modes and asks trustedKeysFrom which keys count, what it notes and whether it
// refuses. The last tests sign with generated keys, put the signature into a JSON answer and
// expect releaseFromAnswer to return the release or throw a Failure. bytesOf and keyOf turn the
// text form of keys and signatures into what the checks compare.
constexpr const char* kUnsigned =
    "The latest release isn't signed. This installer only installs releases signed by their maker.";
constexpr const char* kUnreadable =
    "The latest release's signature can't be read. This installer only installs releases signed by their maker.";
constexpr const char* kUntrusted =
    "The latest release isn't signed by a key this installer trusts. This installer only installs releases "
    "signed by their maker.";

// value() throws when the text isn't canonical base64, so a mistyped constant ends the test
// instead of passing for empty bytes.
std::vector<std::uint8_t> bytesOf(const std::string& base64) { return platform::fromBase64(base64).value(); }

// The text must decode to no more bytes than a PublicKey holds, as the copy runs to the end of the
// decoded bytes.
PublicKey keyOf(const std::string& base64) {
  const auto bytes = bytesOf(base64);
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(ReleaseSignatureTest, TheWorkedExampleOfTheProtocolDocument) {
  // The values as docs/store-protocol.md gives them; the document must hold them verbatim.
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string signature =
      "mqILKmzzXaPrKeok56ee9fjBmU/YPunpklyiJ4GMw0l4c9XxVtf2ww+IfE7wtiqUEV9XFpYW3R3SntGxKlHcDw==";
  const std::string sha = "38491397e8732b8d9582fa90e7b65e3cb5f3c524479dce51954ed4004fc5fe57";
  const std::string message = signedMessage({.version = "2.4.1", .arch = "arm64", .sha256 = sha});
  EXPECT_EQ(message, "lumafen-setup release signature v1\n2.4.1\nmacos\narm64\napp-zip\n" + sha + "\n");
  // The six lines take 35 + 6 + 6 + 6 + 8 + 65 bytes, line breaks included.
  EXPECT_EQ(message.size(), 126u);
  EXPECT_TRUE(platform::ed25519Verifies(keyOf(key), message, bytesOf(signature)));
  EXPECT_FALSE(platform::ed25519Verifies(keyOf(key), message + "\n", bytesOf(signature)));

  const std::string document = test::readFile(fs::path(LUMAFEN_SOURCE_DIR) / "docs/store-protocol.md");
  // The fourth value takes no part in the check above; it is looked for in the document alone.
  for (const auto& value :
       {key, signature, sha, std::string("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")})
    EXPECT_NE(document.find(value), std::string::npos) << value;
}

TEST(ReleaseSignatureTest, OnlyCanonicalBase64IsRead) {
  EXPECT_EQ(platform::fromBase64("AAEC"), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(platform::fromBase64("AAE="), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(platform::fromBase64("AA=="), (std::vector<std::uint8_t>{0}));
  // Besides wrong padding, line breaks and foreign characters, this refuses stray bits: in "AB=="
  // the B sets bits beyond the one byte, and in "AAF=" the F sets bits beyond the second. A
  // lenient decoder would read them as "AA==" and "AAE=", giving one value several spellings.
  for (const char* text : {"", "AA", "AA=", "A===", "====", "AB==", "AAF=", " AAEC", "AAEC\n", "AA\nEC", "AA=C",
                           "AAEC====", "AA-_", "AAE\xC3\xA9"})
    EXPECT_FALSE(platform::fromBase64(text)) << text;
}

TEST(ReleaseSignatureTest, KeyFileText) {
  const std::string a = SigningKey::generate().publicKeyText();
  const std::string b = SigningKey::generate().publicKeyText();
  // One text holds a comment line, a blank line, indentation, a tab before a comment, a CR LF
  // ending and a last line without a line break whose comment touches the key.
  const auto keys = keysFromText("# makers of Lumafen\n\n  " + a + "\t# the maker's, since 2026\r\n" + b + "#");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<PublicKey>{keyOf(a), keyOf(b)}));
  // No keys is a result of its own: an empty list, not a failure.
  EXPECT_EQ(keysFromText(""), std::vector<PublicKey>{});
  // One bad line voids the whole text, good keys before it included. The second entry is proper
  // base64 of the usual 44 characters but decodes to 31 bytes, one short of a key.
  for (const std::string& bad :
       {a + " " + b, a.substr(0, 40) + "AA==", std::string("QUJD"), "key: " + a, a + "\nnot a key", a + " ; old"})
    EXPECT_FALSE(keysFromText(bad)) << bad;
}

// Works on real files because ownership, modes and links are what is judged. Giving files to root
// or to another user takes root, so SetUp skips the tests for anyone else.
class TrustedKeysTest : public ::testing::Test {
 protected:
  /// A key file in the folder with `mode`, owned by `owner`.
  fs::path keyFile(const std::string& name, const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    // A name such as "../outside.keys" puts the file beside the folder, for links to point at.
    const fs::path file = folder_ / name;
    test::writeFile(file, text);
    // Set after writing so the mode doesn't depend on the umask. EXPECT serves here since ASSERT
    // needs a function that returns nothing.
    EXPECT_EQ(chmod(file.c_str(), mode), 0);
    EXPECT_EQ(chown(file.c_str(), owner, 0), 0);
    return file;
  }
  std::string key() { return SigningKey::generate().publicKeyText(); }

  test::TempFolder base_;
  // Built from base_, so it must stay declared after it.
  fs::path folder_ = base_ / "trusted-keys.d";
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the key files";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
};

TEST_F(TrustedKeysTest, OnlyFilesThatRootAloneCanChangeCount) {
  // loose, foreign and linked stand only in files that must be passed over, so finding one of them
  // in the result tells which rule failed.
  const std::string builtIn = key(), good = key(), loose = key(), foreign = key(), linked = key();
  // Repeats the built-in key, which must still come out once, in its place ahead of the folder's
  // keys.
  keyFile("a.keys", "# rotation: old and new\n" + good + "\n" + builtIn + "\n");
  keyFile("group-writable.keys", loose + "\n", 0664);
  keyFile("others-writable.keys", loose + "\n", 0646);
  keyFile("foreign.keys", foreign + "\n", 0644, 65534);
  keyFile("garbled.keys", good + "\nnot a key\n");
  // Absent from the notes below although its mode is 0666: a name that begins with a dot is passed
  // over silently.
  keyFile(".hidden", loose + "\n", 0666);
  // The target itself is root's and has mode 0644, so being a link is the sole reason for the
  // refusal.
  fs::create_symlink(keyFile("../outside.keys", linked + "\n"), folder_ / "link.keys");
  fs::create_directory(folder_ / "sub.d");
  ASSERT_EQ(mkfifo((folder_ / "pipe.keys").c_str(), 0644), 0);  // never opened for a blocking read
  keyFile("huge.keys", "# " + std::string(64 * 1024, 'x') + "\n" + good + "\n");

  const TrustedKeys trusted = trustedKeysFrom(builtIn + "\n", folder_.string());
  EXPECT_EQ(trusted.keys, (std::vector<PublicKey>{keyOf(builtIn), keyOf(good)}));
  const std::string f = folder_.string() + "/";
  // In the order of the file names, not of their creation above. A directory listing promises no
  // order, so trustedKeysFrom has to sort.
  EXPECT_EQ(trusted.notes,
            (std::vector<std::string>{
                "Ignored the trusted keys in " + f + "foreign.keys: it isn't owned by root.",
                "Ignored the trusted keys in " + f + "garbled.keys: a line in it is not a public key.",
                "Ignored the trusted keys in " + f + "group-writable.keys: users other than root may change it.",
                "Ignored the trusted keys in " + f + "huge.keys: it is too large.",
                "Ignored the trusted keys in " + f + "link.keys: it is a symbolic link.",
                "Ignored the trusted keys in " + f + "others-writable.keys: users other than root may change it.",
                "Ignored the trusted keys in " + f + "pipe.keys: it isn't a regular file.",
                "Ignored the trusted keys in " + f + "sub.d: it isn't a regular file.",
            }));
}

TEST_F(TrustedKeysTest, AFolderOthersMayChangeIsIgnoredWhole) {
  const std::string builtIn = key();
  keyFile("a.keys", key() + "\n");
  // Adds the group's write bit to 0755, making 0775. The one note names the folder, as its files
  // are not judged singly.
  fs::permissions(folder_, fs::perms::group_write, fs::perm_options::add);
  const TrustedKeys trusted = trustedKeysFrom(builtIn, folder_.string());
  EXPECT_EQ(trusted.keys, std::vector<PublicKey>{keyOf(builtIn)});
  EXPECT_EQ(trusted.notes, std::vector<std::string>{"Ignored the trusted keys in " + folder_.string() +
                                                    ": users other than root may change it."});

  // An absent folder is an ordinary state without keys or notes, while a broken built-in text
  // throws.
  const TrustedKeys none = trustedKeysFrom("", (base_ / "absent").string());
  EXPECT_TRUE(none.keys.empty());
  EXPECT_TRUE(none.notes.empty());
  EXPECT_THROW(trustedKeysFrom("not a key", (base_ / "absent").string()), Failure);
}

// A folder that names anything never means "no signature needed": when no key
// comes of it, every release is refused with a sentence naming the first file
// passed over and why, until it is mended.
TEST_F(TrustedKeysTest, AFolderThatNamesSomethingButGivesNoKeyRefusesEveryRelease) {
  const std::string f = folder_.string(), base = base_.path().string();
  const auto refusal = [](const std::string& file, const std::string& why) {
    return "No release can be installed until the trusted keys in " + file + " are mended: " + why + ".";
  };
  // make runs after the loop has reset the folders, and builds what the case names. An empty
  // refusal means releases aren't blocked: either a key was found, or the folder is empty and
  // there is nothing to mend.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string builtIn;
    std::string refusal;
    std::size_t keys;
  } cases[] = {
      {"an empty folder", [] {}, "", "", 0},
      {"a file others may change", [&] { keyFile("a.keys", key(), 0664); }, "",
       refusal(f + "/a.keys", "users other than root may change it"), 0},
      {"a link", [&] { fs::create_symlink(keyFile("../outside.keys", key()), folder_ / "a.keys"); }, "",
       refusal(f + "/a.keys", "it is a symbolic link"), 0},
      {"a folder of mode 1777", [&] { fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit); }, "",
       refusal(f, "users other than root may change it"), 0},
      {"a line that is no key", [&] { keyFile("a.keys", key() + "\nnot a key\n"); }, "",
       refusal(f + "/a.keys", "a line in it is not a public key"), 0},
      {"comments only", [&] { keyFile("a.keys", "# keys to come\n\n"); }, "", refusal(f + "/a.keys", "it holds no key"), 0},
      {"the first of two bad files is named", [&] { keyFile("b.keys", "", 0600, 65534); keyFile("c.keys", "x"); },
       "", refusal(f + "/b.keys", "it isn't owned by root"), 0},
      {"a folder above others may change", [&] { fs::permissions(base_.path(), fs::perms::all); }, "",
       refusal(f, "users other than root may change the folder " + base + " above it"), 0},
      {"a folder above not root's", [&] { ASSERT_EQ(chown(base.c_str(), 65534, 0), 0); }, "",
       refusal(f, "the folder " + base + " above it isn't owned by root"), 0},
      {"a sticky folder above others may write", [&] {
         // The folder itself is refused with mode 1777, but a parent may have it: the sticky bit
         // keeps other users from renaming or removing root's folder, though they can still add
         // entries beside it.
         fs::permissions(base_.path(), fs::perms::all | fs::perms::sticky_bit);
         keyFile("a.keys", key());
       }, "", "", 1},
      {"one good file among bad ones", [&] { keyFile("a.keys", key(), 0666); keyFile("b.keys", key() + " # ok"); },
       "", "", 1},
      {"a built-in key and a bad file", [&] { keyFile("a.keys", key(), 0666); }, key(), "", 1},
      // A link in the folder's place is followed to the folder it names; one that
      // names nothing is something placed there, not an absent folder.
      {"a link to a sound folder", [&] {
         fs::create_directories(base_ / "real");
         fs::permissions(base_ / "real", fs::perms::owner_all);
         // Reaches the real folder through the still existing folder_, hence before folder_ is
         // removed.
         keyFile("../real/a.keys", key());
         fs::remove(folder_);
         fs::create_symlink(base_ / "real", folder_);
       }, "", "", 1},
      {"a link that leads to nothing", [&] {
         fs::remove(folder_);
         fs::create_symlink(base_ / "gone", folder_);
       }, "", refusal(f, "the symbolic link " + f + " leads to nothing"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself when the last case put one here, not the folder it names.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    // Undoes the cases that open up the parent or give it away; otherwise the next ones would be
    // refused for its sake.
    fs::permissions(base_.path(), fs::perms::owner_all);
    ASSERT_EQ(chown(base.c_str(), 0, 0), 0);
    c.make();
    const TrustedKeys trusted = trustedKeysFrom(c.builtIn, f);
    EXPECT_EQ(trusted.refusal, c.refusal);
    EXPECT_EQ(trusted.keys.size(), c.keys);
  }
  // So is a folder above it that is a link to nothing.
  fs::create_symlink(base_ / "gone", base_ / "above");
  const std::string below = base + "/above/trusted-keys.d";
  EXPECT_EQ(trustedKeysFrom("", below).refusal,
            refusal(below, "the symbolic link " + base + "/above leads to nothing"));
}

/// A store answer whose arm64 asset carries `signature` (a JSON value, or nothing).
std::string answerSigned(const std::string& signature, const std::string& sha, const std::string& version = "2.4.1") {
  // The x64 asset comes first, unsigned and with the same digest, so picking the wrong asset shows
  // up. The signature goes in as it is, its quotes being the caller's.
  return R"({"currentVersion":")" + version +
         R"(","assets":[{"os":"macos","arch":"x64","package":"app-zip","url":"/x64.zip","sha256":")" + sha +
         R"("},{"os":"macos","arch":"arm64","package":"app-zip","url":"/arm64.zip","sha256":")" + sha + "\"" +
         (signature.empty() ? "" : R"(,"signature":)" + signature) + "}]}";
}

// Adds quotes but escapes nothing, so a backslash and an n in the text become a line break once
// the JSON is read.
std::string jsonText(const std::string& text) { return "\"" + text + "\""; }

TEST(ReleaseFromAnswerSignatureTest, TheChosenAssetMustBeSignedByATrustedKey) {
  const SigningKey maker = SigningKey::generate(), successor = SigningKey::generate(),
                   stranger = SigningKey::generate();
  const std::string sha = "38491397e8732b8d9582fa90e7b65e3cb5f3c524479dce51954ed4004fc5fe57";
  // The signature covers the lower-case digest, so the announced one must be lowered before it is
  // checked.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const SignedRelease good{.version = "2.4.1", .arch = "arm64", .sha256 = sha};
  // Signs a copy of good with one field changed: a genuine signature by the maker, but of another
  // release than the answer announces.
  auto with = [&](auto change) {
    SignedRelease other = good;
    change(other);
    return maker.sign(other);
  };
  const std::vector<PublicKey> trusted{maker.publicKey(), successor.publicKey()};
  const std::string valid = maker.sign(good);
  std::vector<std::uint8_t> validBytes = bytesOf(valid);
  validBytes.pop_back();
  const std::string shortened = platform::toBase64(validBytes);  // 63 bytes

  // Tells three refusals apart: missing, malformed, and sound in form but not verifying. In the
  // case that moves the version, the answer announces "2.4" plus a line break while plain "2.4"
  // was signed, and that must not verify. Without keys even garbage in the signature is let
  // through unread.
  struct Case {
    const char* name;
    std::string body;
    std::vector<PublicKey> keys;
    const char* message;  // nullptr: the release is read
  } cases[] = {
      {"valid", answerSigned(jsonText(valid), sha), trusted, nullptr},
      {"the second trusted key signs", answerSigned(jsonText(successor.sign(good)), sha), trusted, nullptr},
      {"digest announced in upper case", answerSigned(jsonText(valid), upper), trusted, nullptr},
      {"missing", answerSigned("", sha), trusted, kUnsigned},
      {"not base64", answerSigned(jsonText("not base64!"), sha), trusted, kUnreadable},
      {"base64 with a line break", answerSigned(jsonText(valid.substr(0, 44) + "\\n" + valid.substr(44)), sha), trusted,
       kUnreadable},
      {"wrong length", answerSigned(jsonText(shortened), sha), trusted, kUnreadable},
      {"one byte more", answerSigned(jsonText(platform::toBase64(std::vector<std::uint8_t>(65, 7))), sha), trusted,
       kUnreadable},
      {"not a text", answerSigned("[1]", sha), trusted, kUnreadable},
      {"null", answerSigned("null", sha), trusted, kUnreadable},
      {"by an untrusted key", answerSigned(jsonText(stranger.sign(good)), sha), trusted, kUntrusted},
      {"of another version", answerSigned(jsonText(with([](auto& r) { r.version = "2.4.0"; })), sha), trusted,
       kUntrusted},
      {"of another arch", answerSigned(jsonText(with([](auto& r) { r.arch = "x64"; })), sha), trusted, kUntrusted},
      {"of another digest", answerSigned(jsonText(with([](auto& r) { r.sha256[0] = '4'; })), sha), trusted, kUntrusted},
      {"of another os", answerSigned(jsonText(with([](auto& r) { r.os = "windows"; })), sha), trusted, kUntrusted},
      {"of another package", answerSigned(jsonText(with([](auto& r) { r.package = "dmg"; })), sha), trusted,
       kUntrusted},
      {"version moved into the digest's line",
       answerSigned(jsonText(with([](auto& r) { r.version = "2.4"; })), sha, "2.4\\n"), trusted, kUntrusted},
      {"no key configured: not looked at", answerSigned(jsonText("not base64!"), sha), {}, nullptr},
      {"no key configured, unsigned", answerSigned("", sha), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.message) {
      const Release release = releaseFromAnswer(c.body, "arm64", "https://store.example", c.keys);
      EXPECT_EQ(release.version, "2.4.1");
      EXPECT_EQ(release.url, "https://store.example/arm64.zip");
      EXPECT_EQ(release.sha256, sha);
      continue;
    }
    try {
      releaseFromAnswer(c.body, "arm64", "https://store.example", c.keys);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

TEST(ReleaseFromAnswerSignatureTest, AnUnusableAnswerFailsAsBeforeAndAFakeDigestNeverPasses) {
  const SigningKey maker = SigningKey::generate();
  const std::vector<PublicKey> trusted{maker.publicKey()};
  // No build for this Mac stays that message, signed or not.
  EXPECT_THROW(
      {
        try {
          // Sixty-three digits are no digest, so the asset is unusable, and that is reported ahead
          // of the missing signature.
          releaseFromAnswer(answerSigned("", std::string(63, 'a')), "arm64", "https://store.example", trusted);
        } catch (const Failure& failure) {
          EXPECT_EQ(failure.message, "The latest release has no build for this Mac yet.");
          throw;
        }
      },
      Failure);
  // A digest that is no digest ends no message a maker signs, even when someone signed it.
  const std::string notHex(64, 'z');
  // The signature is genuine and by a trusted key, so the digest's form alone must bring the
  // Failure.
  const std::string signature = maker.sign({.version = "2.4.1", .arch = "arm64", .sha256 = notHex});
  EXPECT_THROW(releaseFromAnswer(answerSigned(jsonText(signature), notHex), "arm64", "https://store.example", trusted),
               Failure);
}

}  // namespace
}  // namespace lumafen
