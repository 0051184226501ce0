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
      {"2.5.0 ", "update_available 2.5.0\\x20 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},  // letter for letter, one field
      {"", "update_available  2.5.0 x64 /opt/apps/Lumafen.app\n", 2},             // a version it does not say
      {std::nullopt, "not_installed 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},
  };
  for (const auto& c : cases) {
    const auto [line, status] = checkLine(InstallStatus{release, bundle, c.installed}, "x64");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(status, c.status) << c.line;
  }
}

// The result line escapes its fields (the escaping itself is tested with it, in core).
TEST(ResultLineTest, FieldsAreEscaped) {
  Installed installed{Release{"1.0\nok 6.6.6", "https://x/a.zip", std::string(64, 'a')}, "/opt/new\nline/Lumafen.app"};
  EXPECT_EQ(successLine(installed, "x64"), "ok 1.0\\nok\\x206.6.6 x64 /opt/new\\nline/Lumafen.app\n");
  EXPECT_EQ(failureLine(std::make_exception_ptr(Failure("two\nlines"))), "failed: two\\nlines\n");
}

// The version is one field: no white space of any kind may make the processor
// and path fields lie. The path is the last field and keeps its spaces.
TEST(ResultLineTest, VersionStaysOneField) {
  const struct {
    std::string version, shown;
  } cases[] = {
      {"1.0 arm64 /tmp/evil/Lumafen.app", "1.0\\x20arm64\\x20/tmp/evil/Lumafen.app"},
      {"1.0\tbeta", "1.0\\tbeta"},
      {"1.0\xc2\xa0" "beta\xe3\x80\x80rc\xe2\x80\x89x", "1.0\\xC2\\xA0beta\\xE3\\x80\\x80rc\\xE2\\x80\\x89x"},
      {"2.0-β", "2.0-β"},
  };
  for (const auto& c : cases) {
    Installed installed{Release{c.version, "", ""}, "/my apps/Lumafen.app"};
    EXPECT_EQ(successLine(installed, "x64"), "ok " + c.shown + " x64 /my apps/Lumafen.app\n") << c.shown;
  }
}

// Each field is bounded; a long one is cut between two characters (never inside
// an escape or a UTF-8 sequence) and ends with "…".
TEST(ResultLineTest, LongFieldsAreCut) {
  Installed installed{Release{std::string(5000, '9'), "", ""}, "/" + std::string(4094, 'p')};
  const std::string line = successLine(installed, "arm64");
  EXPECT_EQ(line, "ok " + std::string(kVersionShown - 3, '9') + "… arm64 " + installed.bundle + "\n");
  const std::string failure = failureLine(std::make_exception_ptr(Failure(std::string(100000, 'x'))));
  EXPECT_EQ(failure.size(), std::string("failed: ").size() + kReasonShown + 1);
}

// When the line cannot go out, standard error says so, and whether the app is there.
TEST(ResultLineTest, UnwrittenLineSentence) {
  Installed installed{Release{"2.4.1", "", ""}, "/opt/apps/Lumafen.app"};
  EXPECT_EQ(unwrittenResultSentence("No space left on device", &installed, nullptr),
            "Couldn't write the result line to standard output (No space left on device). "
            "Lumafen 2.4.1 was installed at /opt/apps/Lumafen.app.\n");
  EXPECT_EQ(unwrittenResultSentence("it is closed", nullptr, std::make_exception_ptr(Failure("The store\nfailed."))),
            "Couldn't write the result line to standard output (it is closed). "
            "Lumafen was not installed: The store\\nfailed.\n");
}

}  // namespace
}  // namespace lumafen
