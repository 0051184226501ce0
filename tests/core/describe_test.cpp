/*
 * Checks how errors become text for the user. describe() gives an error's own message, or a
 * general sentence when the thrown value has none, and accepts either an exception or an
 * exception_ptr. reasonOf() gives the second text of a Failure, or an empty string if there is
 * none.
 */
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
    // The kernel refuses new folders under /proc even to root, so this fails whatever account runs
    // the tests.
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

// The limit counts bytes and includes the three-byte ellipsis: one byte too many keeps
// kReasonLimit - 3 letters. In the euro row only one byte is left before the ellipsis, so the sign
// is dropped whole. Line breaks become spaces.
TEST(DescribeTest, ReasonIsOneBoundedLine) {
  const std::string euro = "\u20AC";  // three bytes
  const struct {
    std::exception_ptr error;
    std::string reason;
  } cases[] = {
      {std::make_exception_ptr(Failure("ditto failed (1).", "no room")), "no room"},
      {std::make_exception_ptr(Failure("ditto failed (1).")), ""},
      {std::make_exception_ptr(PlatformError("Couldn't write /x")), ""},
      {std::make_exception_ptr(Failure("m", "two\nlines\r")), "two lines "},
      {std::make_exception_ptr(Failure("m", std::string(kReasonLimit, 'a'))), std::string(kReasonLimit, 'a')},
      {std::make_exception_ptr(Failure("m", std::string(kReasonLimit + 1, 'a'))),
       std::string(kReasonLimit - 3, 'a') + "\u2026"},
      // The cut never splits a character: the whole euro sign goes.
      {std::make_exception_ptr(Failure("m", std::string(kReasonLimit - 4, 'a') + euro + "tail")),
       std::string(kReasonLimit - 4, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(c.error), c.reason);
}

}  // namespace
}  // namespace lumafen
