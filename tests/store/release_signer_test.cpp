// release-signer, run as a maker runs it: a key pair whose private half only its
// owner may read, a signature the installer's check accepts, and a verify that
// answers as the installer would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fetch/sha256.h"
#include "signing_key.h"
#include "store/signature_check.h"
#include "store/trusted_keys.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

const std::string kSigner = std::string(LUMAFEN_BUILD_DIR) + "/bin/release-signer";

TEST(ReleaseSignerTest, MakesAKeyPairSignsAndVerifies) {
  test::TempFolder folder;
  const fs::path key = folder / "maker.pem";
  const fs::path archive = folder / "lumafen-2.4.1-arm64.zip";
  test::writeFile(archive, "an archive");

  const mode_t before = umask(0);  // the private key stays private whatever the umask
  const test::ProgramResult made = test::runProgram(kSigner, {"keygen", key.string()});
  umask(before);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto keys = keysFromText(made.out);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<PublicKey>{release::SigningKey::load(key.string()).publicKey()});
  test::writeFile(folder / "trusted.keys", made.out);

  // A second keygen never replaces the key.
  const std::string pem = test::readFile(key);
  EXPECT_EQ(test::runProgram(kSigner, {"keygen", key.string()}).status, 1);
  EXPECT_EQ(test::readFile(key), pem);

  const test::ProgramResult signedRelease = test::runProgram(
      kSigner, {"sign", "--key", key.string(), "--version", "2.4.1", "--arch", "arm64", archive.string()});
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  ASSERT_TRUE(signedRelease.out.starts_with("\"signature\": \"") && signedRelease.out.ends_with("\"\n"))
      << signedRelease.out;
  const std::string signature = signedRelease.out.substr(14, signedRelease.out.size() - 16);
  EXPECT_NO_THROW(
      checkSignature({.version = "2.4.1", .arch = "arm64", .sha256 = sha256(archive.string())}, signature, *keys));

  auto verify = [&](const std::string& version, const std::string& arch) {
    return test::runProgram(kSigner, {"verify", "--keys", (folder / "trusted.keys").string(), "--version", version,
                                      "--arch", arch, "--signature", signature, archive.string()})
        .status;
  };
  EXPECT_EQ(verify("2.4.1", "arm64"), 0);
  EXPECT_EQ(verify("2.4.2", "arm64"), 1);
  EXPECT_EQ(verify("2.4.1", "x64"), 1);
  test::writeFile(archive, "another archive");
  EXPECT_EQ(verify("2.4.1", "arm64"), 1);
}

}  // namespace
}  // namespace lumafen
