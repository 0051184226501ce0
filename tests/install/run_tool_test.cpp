/*
 * Checks run() against real child processes. Status 0 returns quietly, any other ending tried here
 * raises Failure with a message and a reason, and a program that cannot be started raises
 * PlatformError.
 */
#include "install/run_tool.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

TEST(RunToolTest, StatusZeroReturns) { EXPECT_NO_THROW(run("/bin/sh", {"-c", "echo printed; exit 0"})); }

TEST(RunToolTest, OtherStatusesNameTheToolFileAndStatus) {
  const struct {
    std::string script;
    std::string message;
    // Taken from standard error, empty when the tool wrote nothing there. Only the prefix of the
    // tool that ran is cut: "sh: " goes, while "ditto: " stays because the file run is sh.
    std::string reason;
  } cases[] = {
      {"exit 3", "sh failed (3).", ""},
      {"exit 1", "sh failed (1).", ""},
      {"kill -KILL $$", "sh failed (9).", ""},  // a signal reports its number
      // The last line on standard error is the reason, without the tool's own name.
      {"echo 'sh: no room in /x' >&2; exit 1", "sh failed (1).", "no room in /x"},
      {"printf 'first\\n\\nlast words' >&2; exit 2", "sh failed (2).", "last words"},
      {"echo 'ditto: kept as it is' >&2; exit 1", "sh failed (1).", "ditto: kept as it is"},
  };
  for (const auto& c : cases) {
    try {
      run("/bin/sh", {"-c", c.script});
      ADD_FAILURE() << c.script << " did not raise";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(failure.reason, c.reason) << c.script;
    }
  }
}

TEST(RunToolTest, MissingToolRaisesThePlatformError) {
  try {
    run("/nonexistent/ditto", {});
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), "Couldn't start /nonexistent/ditto: No such file or directory");
  }
}

TEST(RunToolTest, ArgumentsArriveWholeWithoutAShell) {
  test::TempFolder folder;
  const std::string out = (folder / "args").string();
  // After -c and the script, sh takes the next argument as $0, here the output file, and the rest
  // as "$@". printf repeats its format for each one, so four bars prove four arguments, the empty
  // one included.
  run("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$HOME", "*", ""});
  EXPECT_EQ(test::readFile(out), "a b|$HOME|*||");
}

}  // namespace
}  // namespace lumafen
