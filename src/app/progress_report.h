#pragma once
// The headless run's progress for a person watching (--progress): each stage, and
// for the download its percentage, bytes and rate, on standard error. Standard
// output keeps the one result line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/step.h"

namespace lumafen {

/// How fast the download is going: bytes a second over the last few seconds (-1
/// while unknown), or how long nothing has arrived once that is a stall.
struct Pace {
  double bytesPerSecond = -1;
  int stalledSeconds = 0;
};

/// The text of a stage; the download's with its figures once it has any:
/// "Downloading… 37%  12.4 MB of 33.5 MB  5.1 MB/s", or "…  stalled for 12 s".
std::string progressText(const Step& step, Pace pace = {});

/// A byte count for people, in decimal units: "512 B", "12.4 kB", "33.5 MB", "1.25 GB".
std::string byteCount(double bytes);

/// Writes the steps of one install to `out`. With `redraw` (a terminal that
/// understands it) one line is redrawn in place: the download's at most every
/// fifth of a second or when its percentage changes, and once a second while
/// nothing arrives, so that a stall shows as one. Elsewhere each stage gets one
/// line, the download's written when it has ended, with its final figures, and no
/// control sequence is ever written. Without `unicode` the ellipsis is written as
/// "...". The install reports one step at a time; the redraw during a stall comes
/// from a thread of the report's own, so every drawing holds the report's lock.
class ProgressReport {
 public:
  ProgressReport(std::FILE* out, bool redraw, bool unicode = true);
  ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  void show(const Step& step);
  /// Ends the open line, if any; call before the result line goes out.
  void finish();

  /// The rate is measured over this much of the recent past.
  static constexpr std::chrono::seconds kRateWindow{5};
  /// Nothing arriving for this long is shown as a stall.
  static constexpr std::chrono::seconds kStallAfter{3};

 private:
  using Clock = std::chrono::steady_clock;
  Pace pace(Clock::time_point now);
  void draw(const std::string& text);
  void endLine();
  void stopTicking();

  std::FILE* out_;
  const bool redraw_;
  const bool unicode_;
  bool lineOpen_ = false;
  bool started_ = false;
  Step current_{Step::asking};
  Clock::time_point lastDraw_;
  Clock::time_point lastArrival_;
  /// (moment, bytes received by then), oldest first, reaching back just past the rate window.
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
  int lastPercent_ = -1;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool ticking_ = false;
  std::thread ticker_;
};

}  // namespace lumafen
