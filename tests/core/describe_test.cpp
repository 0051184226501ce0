#include "core/describe.h"

#include <gtest/gtest.h>

#include <new>

#include "core/failure.h"
#include "platform/files.h"

namespace lumafen {
namespace {

TEST(DescribeTest, FailureGivesItsMessageUnchanged) {
  EXPECT_EQ(describe(Failure("Downloads are paused right now. Try again later.")),
            "Downloads are paused right now. Try again later.");
  EXPECT_EQ(describe(std::make_exception_ptr(Failure(""))), "");
}

TEST(DescribeTest, PlatformErrorGivesItsOwnDescription) {
  try {
    platform::createFolders("/proc/lumafen-cannot-exist/x");
    FAIL() << "creating a folder under /proc should fail";
  } catch (const std::exception& error) {
    const std::string text = describe(std::current_exception());
    EXPECT_EQ(text, error.what());
    EXPECT_NE(text.find("/proc/lumafen-cannot-exist/x"), std::string::npos) << text;
  }
}

TEST(DescribeTest, ErrorsWithoutTextStillReadAsASentence) {
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "An unexpected error stopped the installer.");
  EXPECT_FALSE(describe(std::make_exception_ptr(std::bad_alloc())).empty());
}

}  // namespace
}  // namespace lumafen
