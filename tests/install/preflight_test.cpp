#include "install/preflight.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "platform/files.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(PreflightTest, RoomForTheArchiveAndItsUnpackedApp) {
  const struct {
    std::uint64_t temporaryFree;
    std::uint64_t destinationFree;
    bool same;
    // Empty means there is room enough.
    std::string problem;
  } cases[] = {
      {128 * kMiB, 64 * kMiB, false, ""},  // just enough on each side
      {128 * kMiB, 0, true, ""},           // one file system: the app is moved, not copied
      {128 * kMiB - 1, 1024 * kMiB, false,
       "There isn't room to download Lumafen: it needs at least 128.0 MiB in /tmp (the 64.0 MiB download and as "
       "much again to unpack it), and there is 128.0 MiB free."},
      {4096, 1024 * kMiB, true,
       "There isn't room to download Lumafen: it needs at least 128.0 MiB in /tmp (the 64.0 MiB download and as "
       "much again to unpack it), and there is 4.0 KiB free."},
      {1024 * kMiB, 64 * kMiB - 1, false,
       "There isn't room for Lumafen in /home/u/Applications: it needs at least 64.0 MiB there (as much as its "
       "download), and there is 64.0 MiB free."},
  };
  for (const auto& c : cases) {
    const Room room{"/tmp", c.temporaryFree, "/home/u/Applications", c.destinationFree, c.same};
    // With a 64 MiB download, 128 MiB passes on the temporary side and one byte less fails. The
    // message still says 128.0 MiB free, because one decimal rounds the missing byte away.
    EXPECT_EQ(roomProblem(64 * kMiB, room), c.problem);
  }
  EXPECT_EQ(binaryBytes(1), "1 byte");
  EXPECT_EQ(binaryBytes(1023), "1023 bytes");
  // 1536 / 1024 = 1.5; below 1024 the count stays in whole bytes.
  EXPECT_EQ(binaryBytes(1536), "1.5 KiB");
  EXPECT_EQ(binaryBytes(3 * 1024 * kMiB), "3.0 GiB");
}

// A download that announced no length is checked as it grows: what it already
// keeps in the temporary folder counts as room it has, so that it is held to the
// same reserve as one whose length came first.
TEST(PreflightTest, BytesAlreadyKeptCountAsRoom) {
  test::TempFolder folder;
  const std::string temporary = folder.path().string();
  const std::uint64_t free = platform::freeSpace(temporary);
  const std::uint64_t archive = free / 10 * 9;  // needs 1.8 times the free room; 1.9 with what it keeps
  EXPECT_THROW(checkRoomFor(archive, temporary, temporary + "/Applications"), Failure);
  EXPECT_NO_THROW(checkRoomFor(archive, temporary, temporary + "/Applications", archive));
  EXPECT_THROW(checkRoomFor(2 * free, temporary, temporary + "/Applications", free / 2), Failure);
}

}  // namespace
}  // namespace lumafen
