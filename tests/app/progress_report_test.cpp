#include "app/progress_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace lumafen {
namespace {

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
  EXPECT_EQ(progressText(Step::downloadingAt(0), 0), "Downloading…");
  EXPECT_EQ(progressText(Step::downloadingAt(0.379, 12'400'000, 32'700'000), 2),
            "Downloading… 37%  12.4 MB of 32.7 MB  6.2 MB/s");
  // No rate before any time has passed; a complete download shows 100%.
  EXPECT_EQ(progressText(Step::downloadingAt(1, 2048, 2048), 0), "Downloading… 100%  2.0 kB of 2.0 kB");
}

/// A report that writes into memory, and what it wrote.
struct CapturedReport {
  explicit CapturedReport(bool terminal) : file(open_memstream(&data, &size)), report(file, terminal) {}
  ~CapturedReport() {
    std::fclose(file);
    std::free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }

  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file;
  ProgressReport report;
};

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
  EXPECT_TRUE(text.ends_with("\rInstalling…\033[K\n")) << text;
}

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
