#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumafen {
namespace {

TEST(ProcessTest, HelpersLieBesideTheProgramInTheHelpersFolder) {
  // Test programs live one level below the build root, like the installer.
  EXPECT_EQ(platform::helperPath("ditto"), std::string(LUMAFEN_HELPER_DIR) + "/ditto");
}

TEST(ProcessTest, PrivateLibrariesLieInTheLibraryFolder) {
  EXPECT_EQ(platform::libraryPath("liblumafen-core.so"), std::string(LUMAFEN_LIBRARY_DIR) + "/liblumafen-core.so");
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::libraryPath("liblumafen-core.so")));
}

}  // namespace
}  // namespace lumafen
