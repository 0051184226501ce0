#include <gtest/gtest.h>

#include "core/escape.h"

namespace lumafen {
namespace {

constexpr std::size_t kLimit = 128;

// Text from a store or a path can never make a line of ours more than one line, nor
// carry terminal controls or reorder what a reader sees; everything printable,
// any script, stays as it was.
TEST(EscapeTest, CharactersThatBreakOrReorderALineAreEscaped) {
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

  EXPECT_EQ(noteLine("a\nb"), "lumafen-setup: a\\nb\n");
}

// A long text is cut between two characters (never inside an escape or a UTF-8
// sequence) and ends with "…".
TEST(EscapeTest, LongTextIsCut) {
  const std::string inputs[] = {std::string(1000, 'a'), std::string(1000, '\x01'), std::string(1000, '\n'),
                                [] { std::string s; for (int i = 0; i < 300; ++i) s += "版"; return s; }()};
  for (const std::string& input : inputs) {
    const std::string shown = escapeWord(input, kLimit);
    ASSERT_LE(shown.size(), kLimit);
    ASSERT_GE(shown.size(), kLimit - 6);
    ASSERT_TRUE(shown.ends_with("…")) << shown;
    const std::string kept = shown.substr(0, shown.size() - std::string("…").size());
    bool wholePieces = false;
    for (std::size_t n = 0; n <= input.size() && !wholePieces; ++n) wholePieces = escapeWord(input.substr(0, n)) == kept;
    EXPECT_TRUE(wholePieces) << kept;
  }
  EXPECT_EQ(escapeWord(std::string(kLimit, 'a'), kLimit), std::string(kLimit, 'a'));
}

// A JSON string keeps every byte: valid UTF-8 as it is, JSON's own escapes for
// quotes, backslashes and controls, and each byte that is no UTF-8 as "\udcXX".
TEST(EscapeTest, JsonStringKeepsEveryByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/apps/Lumafen.app", "\"/opt/apps/Lumafen.app\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\t\x01\x1f\x7f", 5), "\"\\n\\t\\u0001\\u001f\x7f\""},
      {"/caf\xc3\xa9/\xff\x80/", "\"/caf\xc3\xa9/\\udcff\\udc80/\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // a surrogate is no UTF-8
      {"\xe2\x80\xae", "\"\xe2\x80\xae\""},           // valid, kept: JSON needs no escape for it
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json) << json;
}

}  // namespace
}  // namespace lumafen
