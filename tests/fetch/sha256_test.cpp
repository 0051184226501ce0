/*
 * Hashes small files written to a fresh temporary folder and compares the hex text exactly, then
 * checks that a failed open or read surfaces as PlatformError.
 */
#include "fetch/sha256.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using test::TempFolder;

// Known digests, computed once with `openssl dgst -sha256` over the same bytes.
TEST(Sha256Test, KnownDigestsAroundTheChunkSize) {
  TempFolder folder;
  const struct {
    // 0, 1048576 and 1048577 bytes: no data, exactly 1 MiB, and 1 MiB with one byte left over.
    std::size_t size;
    const char* digest;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1 << 20, "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
      {(1 << 20) + 1, "2cb74edba754a81d121c9db6833704a8e7d417e5b13d1a19f4a52f007d644264"},
  };
  for (const auto& c : cases) {
    const auto file = folder / ("zeros-" + std::to_string(c.size));
    test::writeFile(file, std::string(c.size, '\0'));
    EXPECT_EQ(sha256(file.string()), c.digest) << c.size << " bytes";
  }
}

TEST(Sha256Test, TextIsLowerCaseHex) {
  TempFolder folder;
  test::writeFile(folder / "abc", "abc");
  EXPECT_EQ(sha256((folder / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, MissingFileRaisesThePlatformError) {
  TempFolder folder;
  const std::string missing = (folder / "missing.zip").string();
  try {
    sha256(missing);
    // FAIL() records the failure and returns rather than throwing, so the handler below never sees
    // it; without it, a call that returned normally would pass.
    FAIL() << "no error for a missing file";
  } catch (const PlatformError& error) {
    // The ending is the system's text for ENOENT, so the comparison also pins the full path and
    // punctuation.
    EXPECT_EQ(std::string(error.what()), "Couldn't open " + missing + ": No such file or directory");
  }
}

TEST(Sha256Test, ReadFailingMidwayIsAnErrorNotADigest) {
  // A folder opens for reading but every read fails with EISDIR.
  TempFolder folder;
  EXPECT_THROW(sha256(folder.path().string()), PlatformError);
}

}  // namespace
}  // namespace lumafen
