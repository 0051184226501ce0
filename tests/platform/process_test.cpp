#include "platform/process.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

TEST(ProcessTest, HelpersLieBesideTheProgramInTheHelpersFolder) {
  // Test programs live one level below the build root, like the installer.
  EXPECT_EQ(platform::helperPath("ditto"), std::string(LUMAFEN_HELPER_DIR) + "/ditto");
}

}  // namespace
}  // namespace lumafen
