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

TEST(ResultLineTest, CheckLineAndStatus) {
  const Release release{"2.5.0", "https://x/a.zip", std::string(64, 'a')};
  const std::string bundle = "/opt/apps/Lumafen.app";
  const struct {
    std::optional<std::string> installed;
    std::string line;
    int status;
  } cases[] = {
      {"2.5.0", "current 2.5.0 x64 /opt/apps/Lumafen.app\n", 0},
      {"2.4.1", "update_available 2.4.1 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},
      {"2.5.0 ", "update_available 2.5.0  2.5.0 x64 /opt/apps/Lumafen.app\n", 2},  // letter for letter
      {"", "update_available  2.5.0 x64 /opt/apps/Lumafen.app\n", 2},             // a version it does not say
      {std::nullopt, "not_installed 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},
  };
  for (const auto& c : cases) {
    const auto [line, status] = checkLine(InstallStatus{release, bundle, c.installed}, "x64");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(status, c.status) << c.line;
  }
}

// Text from a store or a path can never make the result more than one line, nor
// carry terminal controls; everything printable, any script, stays as it was.
TEST(ResultLineTest, ControlCharactersFromOutsideAreEscaped) {
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"1.0\nok 9.9 x64 /forged", "1.0\\nok 9.9 x64 /forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"c1 \xc2\x9b here", "c1 \\xC2\\x9B here"},
      {"Grüße 版本 \\ é", "Grüße 版本 \\ é"},
      {"\xc2", "\xc2"},  // a lone lead byte is no control
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.raw), c.shown) << c.shown;

  Installed installed{Release{"1.0\nok 6.6.6", "https://x/a.zip", std::string(64, 'a')}, "/opt/new\nline/Lumafen.app"};
  EXPECT_EQ(successLine(installed, "x64"), "ok 1.0\\nok 6.6.6 x64 /opt/new\\nline/Lumafen.app\n");
  EXPECT_EQ(failureLine(std::make_exception_ptr(Failure("two\nlines"))), "failed: two\\nlines\n");
}

}  // namespace
}  // namespace lumafen
