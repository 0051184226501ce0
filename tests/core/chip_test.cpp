/*
 * Checks that the two 64-bit ARM names give arm64 and that other names, an empty one included,
 * fall back to x64.
 */
#include "core/chip.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

TEST(ChipTest, MapsMachineNames) {
  const struct {
    const char* machine;
    const char* chip;
  } cases[] = {{"aarch64", "arm64"}, {"arm64", "arm64"}, {"x86_64", "x64"},
               {"i686", "x64"},      {"AARCH64", "x64"}, {"", "x64"}};
  for (const auto& c : cases) {
    std::string machine = c.machine;
    EXPECT_EQ(chipFor(&machine), c.chip) << c.machine;
  }
}

// A null pointer stands for the failed query.
TEST(ChipTest, FailedQueryGivesX64) { EXPECT_EQ(chipFor(nullptr), "x64"); }

}  // namespace
}  // namespace lumafen
