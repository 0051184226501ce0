// The texts the window shows, and how a status text is fitted into two lines.

#include "ui/step_display.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QStringList>
#include <cmath>
#include <limits>

#include "support/scoped_environment.h"
#include "test_application.h"
#include "ui/cut_to_lines.h"

namespace lumafen::ui {
namespace {

TEST(StepDisplayTest, StatusTextForEachStep) {
  struct Case {
    Step step;
    std::string chip;
    std::string expected;
  };
  const Case cases[] = {
      {Step{Step::asking}, "x64", "Finding the latest release for your Mac…"},
      {Step{Step::checking}, "x64", "Checking the download…"},
      {Step{Step::installing}, "arm64", "Installing into Applications…"},
      {Step::downloadingAt(0), "x64", "Downloading Lumafen (Intel)… 0%"},
      {Step::downloadingAt(0.37), "x64", "Downloading Lumafen (Intel)… 37%"},
      {Step::downloadingAt(0.999), "arm64", "Downloading Lumafen (Apple Silicon)… 99%"},
      {Step::downloadingAt(1), "arm64", "Downloading Lumafen (Apple Silicon)… 100%"},
      // Only the exact name means Apple silicon.
      {Step::downloadingAt(0.5), "ARM64", "Downloading Lumafen (Intel)… 50%"},
      {Step::downloadingAt(0.5), "", "Downloading Lumafen (Intel)… 50%"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.step, c.chip), c.expected) << c.expected;
}

// Rounding down keeps 100 for a finished download: 0.999 gives 99. NaN reads as 0, and infinities
// and huge values are held to 0 or 100. The limits have to come before the conversion, since
// casting 1e300 to an integer type is undefined in C++.
TEST(StepDisplayTest, PercentageTruncatesAndStaysReadableForStrayValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {0, 0},          {1e-9, 0},    {0.37, 37},      {0.999, 99},    {0.9999999, 99},
      {1, 100},        {-0.0, 0},    {std::nan(""), 0}, {kInf, 100},  {-kInf, 0},
      {1e300, 100},    {-1e300, 0},
  };
  for (const auto& [fraction, expected] : cases) EXPECT_EQ(percentage(fraction), expected) << fraction;
}

// With the built German catalogue: whole sentences, the percentage in German style,
// the processor's name as it is.
TEST(StepDisplayTest, TextsInGerman) {
  {
    // The environment has to be in place before startTranslations() is called. glibc looks for
    // locale data in LOCPATH, so the test uses the locales named by the build instead of those
    // installed on the machine.
    const test::ScopedEnvironment locales("LOCPATH", LUMAFEN_TEST_LOCALES);
    const test::ScopedEnvironment german("LC_ALL", "de_DE.UTF-8");
    // gettext consults LANGUAGE ahead of LC_ALL, so a value from the developer's shell must not
    // decide the language here.
    const test::ScopedEnvironment language("LANGUAGE", "");
    startTranslations(std::string(LUMAFEN_BUILD_DIR) + "/share/locale");
    EXPECT_EQ(statusText(Step::downloadingAt(0.37), "arm64"), "Lumafen wird heruntergeladen (Apple Silicon)… 37 %");
    EXPECT_EQ(successTitle("2.5"), "Lumafen 2.5 ist installiert");
    EXPECT_EQ(failureAnnouncement("Grund."), "Lumafen konnte nicht installiert werden: Grund.");
  }
  // The German settings ended with the block above. The chosen language holds for the whole
  // process, so translations are started again in English, or later tests would meet German texts.
  const test::ScopedEnvironment english("LC_ALL", "C");
  startTranslations(std::string(LUMAFEN_BUILD_DIR) + "/share/locale");
  EXPECT_EQ(successTitle("2.5"), "Lumafen 2.5 is installed");
}

TEST(StepDisplayTest, SuccessTitleKeepsAnEmptyVersion) {
  EXPECT_EQ(successTitle("2.4.1"), "Lumafen 2.4.1 is installed");
  // Nothing fills in for the version, so both spaces around it stay.
  EXPECT_EQ(successTitle(""), "Lumafen  is installed");
}

class CutToLinesTest : public ::testing::Test {
 protected:
  // Font metrics need an application object, so it is made before a text is measured.
  void SetUp() override { test::testApplication(); }

  // Every line of `shown` fits `width`, and there are at most `lines` of them.
  static void expectFits(const QString& shown, const QFont& font, int width, int lines) {
    const QStringList parts = shown.split(QLatin1Char('\n'));
    EXPECT_LE(parts.size(), lines) << shown.toStdString();
    for (const QString& part : parts)
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(part), width) << part.toStdString();
  }

  QFont font_;
  // The width of the window's status line: the content's 460 less 24 on each side.
  static constexpr int kWidth = 412;
};

TEST_F(CutToLinesTest, ShortTextIsUnchanged) {
  EXPECT_EQ(cutToLines(QStringLiteral("Checking the download…"), font_, kWidth, 2),
            QStringLiteral("Checking the download…"));
  // Two paragraphs just fill the two lines allowed, so the break between them is kept.
  EXPECT_EQ(cutToLines(QStringLiteral("one\ntwo"), font_, kWidth, 2), QStringLiteral("one\ntwo"));
}

TEST_F(CutToLinesTest, LongTextIsCutToTwoLinesEndingInEllipsis) {
  QString text;
  // Makes 410 characters, far more than two lines of 412 pixels can hold.
  for (int i = 0; i < 60; ++i) text += QStringLiteral("word%1 ").arg(i);
  const QString shown = cutToLines(text, font_, kWidth, 2);
  expectFits(shown, font_, kWidth, 2);
  // expectFits() would accept a single line; here both must be used.
  EXPECT_EQ(shown.split(QLatin1Char('\n')).size(), 2);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("word0 word1 ")));
}

TEST_F(CutToLinesTest, WordLongerThanALineIsBrokenInsteadOfOverflowing) {
  // 201 characters without a space, so wrapping between words can't help.
  const QString path = QStringLiteral("/") + QString(200, QLatin1Char('x'));
  const QString shown = cutToLines(QStringLiteral("Couldn't open ") + path, font_, kWidth, 2);
  expectFits(shown, font_, kWidth, 2);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
}

TEST_F(CutToLinesTest, ThirdParagraphIsFoldedIntoTheLastLine) {
  const QString shown = cutToLines(QStringLiteral("one\ntwo\nthree"), font_, kWidth, 2);
  // With two lines allowed, the second break becomes a space. The whole text fits, so no ellipsis
  // is added.
  EXPECT_EQ(shown, QStringLiteral("one\ntwo three"));
}

}  // namespace
}  // namespace lumafen::ui
