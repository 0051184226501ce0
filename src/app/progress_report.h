#pragma once
// The headless run's progress for a person watching (--progress): each stage, and
// for the download its percentage, bytes and rate, on standard error. Standard
// output keeps the one result line.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/step.h"

namespace lumafen {

/// The text of a stage; the download's with its figures once it has any:
/// "Downloading… 37%  12.4 MB of 33.5 MB  5.1 MB/s" (the rate once time has passed).
std::string progressText(const Step& step, double seconds);

/// A byte count for people, in decimal units: "512 B", "12.4 kB", "33.5 MB", "1.25 GB".
std::string byteCount(double bytes);

/// Writes the steps of one install to `out`. On a terminal one line is redrawn in
/// place (the download's at most every fifth of a second or when its percentage
/// changes); elsewhere each stage gets one line, the download's written when it
/// has ended, with its final figures. The install reports one step at a time (the
/// download's from its transfer thread, handed over through the download's own
/// wait), so calls never overlap.
class ProgressReport {
 public:
  ProgressReport(std::FILE* out, bool terminal);

  void show(const Step& step);
  /// Ends the open line, if any; call before the result line goes out.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  double secondsDownloading() const;
  void draw(const std::string& text);
  void endLine();

  std::FILE* out_;
  bool terminal_;
  bool lineOpen_ = false;
  bool started_ = false;
  Step current_{Step::asking};
  Clock::time_point downloadStart_;
  Clock::time_point lastDraw_;
  int lastPercent_ = -1;
};

}  // namespace lumafen
