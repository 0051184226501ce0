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

// Text from a store or a path can never make the result more than one line, nor
// carry terminal controls or reorder what a reader sees; everything printable,
// any script, stays as it was.
TEST(ResultLineTest, CharactersThatBreakOrReorderALineAreEscaped) {
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"1.0\nok 9.9 x64 /forged", "1.0\\nok 9.9 x64 /forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"c1 \xc2\x85 \xc2\x9b here", "c1 \\xC2\\x85 \\xC2\\x9B here"},         // C1 as code points
      {"raw \x9b\x85 bytes", "raw \\x9B\\x85 bytes"},                          // C1 as lone bytes
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"},  // U+2028, U+2029
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\xE2\\x80\\xAA\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"\xe2\x80\x8f\xd8\x9c", "\\xE2\\x80\\x8F\\xD8\\x9C"},                  // RLM, ALM
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"},  // their neighbours stay
      {"\xc0\x8a\xed\xa0\x80", "\\xC0\\x8A\\xED\\xA0\\x80"},                  // overlong line feed, surrogate
      {"cut \xe2\x80", "cut \\xE2\\x80"},                                      // a sequence cut short
      {"\xc2", "\\xC2"},
      {"Grüße 版本 \\ é 🙂", "Grüße 版本 \\ é 🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.raw), c.shown) << c.shown;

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
  const std::string inputs[] = {std::string(1000, 'a'), std::string(1000, '\x01'), std::string(1000, '\n'),
                                [] { std::string s; for (int i = 0; i < 300; ++i) s += "版"; return s; }()};
  for (const std::string& input : inputs) {
    const std::string shown = escapeWord(input, kVersionShown);
    ASSERT_LE(shown.size(), kVersionShown);
    ASSERT_GE(shown.size(), kVersionShown - 6);
    ASSERT_TRUE(shown.ends_with("…")) << shown;
    const std::string kept = shown.substr(0, shown.size() - std::string("…").size());
    bool wholePieces = false;
    for (std::size_t n = 0; n <= input.size() && !wholePieces; ++n) wholePieces = escapeWord(input.substr(0, n)) == kept;
    EXPECT_TRUE(wholePieces) << kept;
  }
  EXPECT_EQ(escapeWord(std::string(kVersionShown, 'a'), kVersionShown), std::string(kVersionShown, 'a'));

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
