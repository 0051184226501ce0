// The user's language: placeholders filled in any order, English without any
// catalogue, and a translation that lacks a text falling back to English for it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "support/run_program.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

TEST(FillTest, PutsEachValueInItsPlace) {
  struct Case {
    const char* pattern;
    std::initializer_list<std::string_view> values;
    std::string expected;
  };
  const Case cases[] = {
      {"Lumafen %s is installed at %s.", {"2.5", "/opt/A"}, "Lumafen 2.5 is installed at /opt/A."},
      {"%2$s: Lumafen %1$s", {"2.5", "/opt/A"}, "/opt/A: Lumafen 2.5"},
      {"%1$s, %1$s", {"x"}, "x, x"},
      {"Downloading Lumafen (%s)… %s%%", {"Intel", "37"}, "Downloading Lumafen (Intel)… 37%"},
      // A value is put in as it is, never read as a pattern.
      {"failed: %s", {"50%s off %1$s"}, "failed: 50%s off %1$s"},
      // A placeholder without a value is left out; a stray "%" stays.
      {"%s and %s", {"one"}, "one and "},
      {"100% sure %d", {}, "100% sure %d"},
      {"ends in %", {}, "ends in %"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill(c.pattern, c.values), c.expected) << c.pattern;
}

TEST(IsEnglishTest, KnowsTheEnglishAndCLocales) {
  for (const char* english : {"C", "POSIX", "C.UTF-8", "C.utf8", "en", "en_US.UTF-8", "en_GB", "en@shaw", ""})
    EXPECT_TRUE(isEnglish(english)) << english;
  for (const char* other : {"de_DE.UTF-8", "de", "fr_FR", "eo", "es_US.UTF-8", "zh_CN.UTF-8", "ja", "Cy"})
    EXPECT_FALSE(isEnglish(other)) << other;
}

// A German catalogue (and a poisoned English one) compiled for the test, and the
// tests' German locale: the language comes from the environment as gettext reads it.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compile("de",
            "msgid \"Cancel\"\nmsgstr \"Abbrechen\"\n\n"
            "msgid \"%s of %s\"\nmsgstr \"%2$s: %1$s\"\n\n"
            "msgid \"%s byte\"\nmsgid_plural \"%s bytes\"\nmsgstr[0] \"%s Byte (eins)\"\nmsgstr[1] \"%s Byte (mehr)\"\n",
            "nplurals=2; plural=(n != 1);");
    // Were English ever read from a catalogue, this one would show.
    compile("en", "msgid \"Cancel\"\nmsgstr \"CANCEL FROM A CATALOGUE\"\n", "nplurals=2; plural=(n != 1);");
  }
  void TearDown() override {
    // Back to English for whatever runs next in this process.
    const test::ScopedEnvironment all("LC_ALL", "C");
    startTranslations(folder_.path().string());
  }

  void compile(const std::string& language, const std::string& entries, const std::string& plural) {
    const std::string header = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                               "\"Plural-Forms: " + plural + "\\n\"\n\n";
    const auto po = folder_ / (language + ".po");
    test::writeFile(po, header + entries);
    const auto mo = folder_ / (language + "/LC_MESSAGES/lumafen-setup.mo");
    std::filesystem::create_directories(mo.parent_path());
    const test::ProgramResult made = test::runProgram("msgfmt", {"--check", "-o", mo.string(), po.string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  /// Chooses the language with LC_ALL, LC_MESSAGES, LANG and LANGUAGE as given
  /// (each unset when absent).
  void choose(std::optional<std::string> all, std::optional<std::string> messages, std::optional<std::string> language) {
    for (auto& [name, value] : {std::pair{"LC_ALL", all}, std::pair{"LC_MESSAGES", messages}, std::pair{"LANGUAGE", language}}) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
    ::unsetenv("LANG");
    startTranslations(folder_.path().string());
  }

  test::TempFolder folder_;
  test::ScopedEnvironment locales_{"LOCPATH", LUMAFEN_TEST_LOCALES};
  test::ScopedEnvironment all_{"LC_ALL", ""};
  test::ScopedEnvironment messages_{"LC_MESSAGES", ""};
  test::ScopedEnvironment lang_{"LANG", ""};
  test::ScopedEnvironment language_{"LANGUAGE", ""};
};

TEST_F(LanguageTest, ComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> all, messages, language;
    const char* cancel;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", std::nullopt, std::nullopt, "Abbrechen"},
      {std::nullopt, "de_DE.UTF-8", std::nullopt, "Abbrechen"},
      {"de_DE.UTF-8", std::nullopt, "fr:de", "Abbrechen"},
      // English: the C locales whatever LANGUAGE says, and English asked for first.
      {"C", std::nullopt, "de", "Cancel"},
      {"POSIX", std::nullopt, "de", "Cancel"},
      {"C.UTF-8", std::nullopt, "de", "Cancel"},
      {"de_DE.UTF-8", std::nullopt, "en", "Cancel"},
      {"de_DE.UTF-8", std::nullopt, "en_GB:de", "Cancel"},
      {std::nullopt, std::nullopt, std::nullopt, "Cancel"},
      // A locale that is not installed: English, as in every program.
      {"xx_YY.UTF-8", std::nullopt, "de", "Cancel"},
  };
  for (const Case& c : cases) {
    choose(c.all, c.messages, c.language);
    EXPECT_EQ(text("Cancel"), c.cancel) << c.all.value_or("-") << " " << c.messages.value_or("-") << " "
                                        << c.language.value_or("-");
  }
}

TEST_F(LanguageTest, TranslatesWhatTheCatalogueHasAndKeepsTheRestEnglish) {
  choose("de_DE.UTF-8", std::nullopt, std::nullopt);
  EXPECT_EQ(text("Cancel"), "Abbrechen");
  EXPECT_EQ(text("Done"), "Done");
  EXPECT_EQ(fill(text("%s of %s"), {"12 MB", "30 MB"}), "30 MB: 12 MB");
  EXPECT_EQ(fill(textN("%s byte", "%s bytes", 1), {"1"}), "1 Byte (eins)");
  EXPECT_EQ(fill(textN("%s byte", "%s bytes", 7), {"7"}), "7 Byte (mehr)");
  EXPECT_EQ(textN("%s file", "%s files", 7), "%s files");
  EXPECT_EQ(textN("%s file", "%s files", 1), "%s file");
}

TEST_F(LanguageTest, SystemWordsInsideTranslatedSentencesKeepTheirLetters) {
  choose("de_DE.UTF-8", std::nullopt, std::nullopt);
  // The C library's German for "No space left on device" has an a-umlaut.
  const std::string words = std::system_category().message(ENOSPC);
  EXPECT_NE(words.find("Ger\xC3\xA4t"), std::string::npos) << words;
  choose("C", std::nullopt, "de");
  EXPECT_EQ(std::system_category().message(ENOSPC), "No space left on device");
}

}  // namespace
}  // namespace lumafen
