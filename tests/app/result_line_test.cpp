#include <gtest/gtest.h>

#include "app/headless.h"
#include "core/failure.h"

namespace lumafen {
namespace {

TEST(ResultLineTest, SuccessLine) {
  Installed installed{Release{"2.4.1", "https://x/a.zip", std::string(64, 'a')}, "/opt/apps/Lumafen.app"};
  EXPECT_EQ(successLine(installed, "x64"), "ok 2.4.1 x64 /opt/apps/Lumafen.app\n");
  installed.release.version = "";
  EXPECT_EQ(successLine(installed, "arm64"), "ok  arm64 /opt/apps/Lumafen.app\n");
}

TEST(ResultLineTest, FailureLineCarriesTheErrorText) {
  EXPECT_EQ(failureLine(std::make_exception_ptr(Failure("The latest release has no build for this Mac yet."))),
            "failed: The latest release has no build for this Mac yet.\n");
  EXPECT_EQ(failureLine(std::make_exception_ptr(PlatformError("Couldn't create the folder /x: Permission denied"))),
            "failed: Couldn't create the folder /x: Permission denied\n");
}

}  // namespace
}  // namespace lumafen
