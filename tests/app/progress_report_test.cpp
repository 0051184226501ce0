/*
 * Checks the wording of the progress output, first through the formatting functions alone and then
 * through a report that is fed a sequence of steps. The report writes into a memory stream, which
 * is read back after finish() has ended the last line. With the terminal flag set a line is
 * redrawn after a carriage return; without it each stage gets one line, and the download's line
 * waits for its last figures.
 */
#include "app/progress_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <thread>

namespace lumafen {
namespace {

// Units go by thousands, not by 1024: 999 stays in bytes and 1000 is "1.0 kB". GB has two
// decimals, kB and MB one.
TEST(ProgressReportTest, ByteCounts) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},
      {125'600, "125.6 kB"}, {33'549'999, "33.5 MB"}, {1'250'000'000, "1.25 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteCount(c.bytes), c.text) << c.bytes;
}

TEST(ProgressReportTest, DownloadFiguresOnceKnown) {
  EXPECT_EQ(progressText(Step::downloadingAt(0)), "Downloading…");
  // The percentage is cut, not rounded: 0.379 shows as 37%. The first Pace value is the rate in
  // bytes per second.
  EXPECT_EQ(progressText(Step::downloadingAt(0.379, 12'400'000, 32'700'000), Pace{6.2e6}),
            "Downloading… 37%  12.4 MB of 32.7 MB  6.2 MB/s");
  // The second Pace value is the seconds without data; here the stall takes the place of the rate.
  EXPECT_EQ(progressText(Step::downloadingAt(0.379, 12'400'000, 32'700'000), Pace{0, 12}),
            "Downloading… 37%  12.4 MB of 32.7 MB  stalled for 12 s");
  // No rate while it is unknown; a complete download shows 100%.
  EXPECT_EQ(progressText(Step::downloadingAt(1, 2048, 2048)), "Downloading… 100%  2.0 kB of 2.0 kB");
}

/// A report that writes into memory, and what it wrote.
struct CapturedReport {
  // Members are set up in the order they are declared, so the stream is open before the report
  // receives it.
  explicit CapturedReport(bool terminal, bool unicode = true)
      : file(open_memstream(&data, &size)), report(file, terminal, unicode) {}
  // Closing comes first because it flushes once more and may move the buffer; only then is data
  // the final block, which the caller must free.
  ~CapturedReport() {
    std::fclose(file);
    std::free(data);
  }
  // The stream updates data and size only on a flush or a close, so reading them without the flush
  // could give old values.
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }

  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file;
  ProgressReport report;
};

// Four stages in six calls: the three download steps belong to one line, which is why the terminal
// test counts four line ends.
void showInstall(ProgressReport& report) {
  report.show(Step{Step::asking});
  report.show(Step::downloadingAt(0));
  report.show(Step::downloadingAt(0.5, 500, 1000));
  report.show(Step::downloadingAt(1, 1000, 1000));
  report.show(Step{Step::checking});
  report.show(Step{Step::installing});
  report.finish();
}

TEST(ProgressReportTest, ALinePerStageElsewhere) {
  CapturedReport captured(/*terminal=*/false);
  showInstall(captured.report);
  const std::string text = captured.text();
  // The download's line carries its final figures; nothing is redrawn.
  EXPECT_TRUE(text.starts_with("Asking the Lumafen Store for the latest release…\n"
                               "Downloading… 100%  1.0 kB of 1.0 kB"))
      << text;
  // The rate depends on how fast the test runs, so only the text around its number is compared.
  EXPECT_TRUE(text.ends_with("/s\nChecking the download…\nInstalling…\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

TEST(ProgressReportTest, RedrawnInPlaceOnATerminal) {
  CapturedReport captured(/*terminal=*/true);
  showInstall(captured.report);
  const std::string text = captured.text();
  EXPECT_NE(text.find("\rDownloading… 50%  500 B of 1.0 kB"), std::string::npos) << text;
  EXPECT_NE(text.find("\rDownloading… 100%  1.0 kB of 1.0 kB"), std::string::npos) << text;
  // Each stage ends its line once; the last line is ended before the result goes out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  // The escape sequence clears the rest of the line; without it a shorter text would leave the
  // tail of a longer one behind.
  EXPECT_TRUE(text.ends_with("\rInstalling…\033[K\n")) << text;
}

TEST(ProgressReportTest, PlainDotsOutsideUtf8) {
  for (bool terminal : {false, true}) {
    CapturedReport captured(terminal, /*unicode=*/false);
    showInstall(captured.report);
    const std::string text = captured.text();
    EXPECT_NE(text.find("Asking the Lumafen Store for the latest release..."), std::string::npos) << text;
    EXPECT_NE(text.find("Downloading... 100%"), std::string::npos) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) << text;
  }
}

// While nothing arrives the terminal's line goes on changing: the rate falls away
// and the line says how long the download has stalled.
TEST(ProgressReportTest, AStallShowsOnATerminal) {
  // No step is shown during the sleep, so the stalled line can only come from the report redrawing
  // by itself.
  CapturedReport captured(/*terminal=*/true);
  captured.report.show(Step{Step::asking});
  captured.report.show(Step::downloadingAt(0, 0, 1000));
  captured.report.show(Step::downloadingAt(0.5, 500, 1000));
  std::this_thread::sleep_for(ProgressReport::kStallAfter + std::chrono::milliseconds(1500));
  captured.report.show(Step::downloadingAt(0.6, 600, 1000));
  captured.report.finish();
  const std::string text = captured.text();
  EXPECT_NE(text.find("\rDownloading… 50%  500 B of 1.0 kB  stalled for 3 s\033[K"), std::string::npos) << text;
  // Once bytes come again, a rate again.
  EXPECT_TRUE(text.ends_with("B/s\033[K\n")) << text;
}

// finish() has to write the download line that was held back, with the last figures it was given.
TEST(ProgressReportTest, AFailedDownloadStillShowsHowFarItGot) {
  CapturedReport captured(/*terminal=*/false);
  captured.report.show(Step{Step::asking});
  captured.report.show(Step::downloadingAt(0));
  captured.report.show(Step::downloadingAt(0.25, 250, 1000));
  captured.report.finish();
  const std::string text = captured.text();
  EXPECT_NE(text.find("\nDownloading… 25%  250 B of 1.0 kB"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
}

}  // namespace
}  // namespace lumafen
