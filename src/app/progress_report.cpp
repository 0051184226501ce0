/*
 * Turns install steps into a status line on the given stream. On a terminal the line is redrawn in
 * place, and during a download a ticker thread refreshes it so that a stall becomes visible.
 * Elsewhere each stage is printed once, the download only when it ends, with its final figures.
 * The mutex guards the state that `show` and `finish` share with the ticker, and that thread has
 * to be joined before a new stage begins or the object goes away.
 */
#include "app/progress_report.h"

#include <cmath>

#include "core/text.h"

namespace lumafen {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kTick = std::chrono::seconds(1);

// Rounded down, so 0.999 shows as 99 and 100 appears only once the fraction reaches 1.
int percentOf(const Step& step) { return static_cast<int>(std::floor(step.fraction * 100)); }

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

/// `text` with each "…" written as "...".
std::string ascii(std::string text) {
  static const std::string ellipsis = "\u2026";
  // The search resumes after the three dots just written.
  for (auto at = text.find(ellipsis); at != std::string::npos; at = text.find(ellipsis, at + 3))
    text.replace(at, ellipsis.size(), "...");
  return text;
}

}  // namespace

// Units are decimal: 1500 gives "1.5 kB" and 12400000 gives "12.4 MB".
std::string byteCount(double bytes) {
  if (bytes < 1e3) return std::to_string(static_cast<long long>(bytes)) + " B";
  if (bytes < 1e6) return oneDecimal(bytes / 1e3) + " kB";
  if (bytes < 1e9) return oneDecimal(bytes / 1e6) + " MB";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

std::string progressText(const Step& step, Pace pace) {
  switch (step.kind) {
    case Step::asking:
      return text("Asking the Lumafen Store for the latest release…");
    case Step::checking:
      return text("Checking the download…");
    case Step::installing:
      return text("Installing…");
    case Step::downloading:
      break;
  }
  // Without a known size there is no percentage to show, and the pace is left out too.
  if (step.expected <= 0) return text("Downloading…");
  // TRANSLATORS: the percentage, the bytes received and the bytes expected ("12.4 MB").
  std::string line = fill(text("Downloading… %s%%  %s of %s"),
                          {std::to_string(percentOf(step)), byteCount(static_cast<double>(step.received)),
                           byteCount(static_cast<double>(step.expected))});
  // A stall replaces the rate, and a negative rate is left out.
  if (pace.stalledSeconds > 0) {
    // TRANSLATORS: the download line, then the seconds since the last byte came.
    line = fill(text("%s  stalled for %s s"), {line, std::to_string(pace.stalledSeconds)});
  } else if (pace.bytesPerSecond >= 0) {
    line += "  " + byteCount(pace.bytesPerSecond) + "/s";
  }
  return line;
}

ProgressReport::ProgressReport(std::FILE* out, bool redraw, bool unicode)
    : out_(out), redraw_(redraw), unicode_(unicode) {}

// Destroying a thread that is still joinable would terminate the program.
ProgressReport::~ProgressReport() { stopTicking(); }

void ProgressReport::show(const Step& step) {
  const auto now = Clock::now();
  const bool newStage = !started_ || step.kind != current_.kind;
  // Must come before the lock: `stopTicking` takes the mutex itself and waits for a thread that
  // needs it as well.
  if (newStage) stopTicking();
  std::unique_lock lock(mutex_);
  if (newStage) {
    // Elsewhere than a terminal the download's line waits for its final figures.
    if (started_ && !redraw_ && current_.kind == Step::downloading) draw(progressText(current_, pace(now)));
    endLine();
    samples_.clear();
    lastArrival_ = now;
  }
  if (step.kind == Step::downloading) {
    // A step that repeats the same byte count is no arrival, so the stall clock keeps running.
    if (newStage || step.received != current_.received) lastArrival_ = now;
    // The oldest sample goes only when the one after it is also outside the window, so the samples
    // kept still span the whole window.
    samples_.emplace_back(now, step.received);
    while (samples_.size() > 1 && samples_[1].first <= now - kRateWindow) samples_.pop_front();
  }
  started_ = true;
  // Set before drawing, because `draw` takes the last percentage from it.
  current_ = step;
  if (!redraw_) {
    if (step.kind != Step::downloading) draw(progressText(step));
    return;
  }
  if (step.kind == Step::downloading && !newStage) {
    // Skipped only if the percentage is unchanged and the last draw is under 200 ms old; a new
    // percentage is drawn at once.
    if (percentOf(step) == lastPercent_ && now - lastDraw_ < kRedrawEvery) return;
  }
  draw(progressText(step, step.kind == Step::downloading ? pace(now) : Pace{}));
  if (newStage && step.kind == Step::downloading) {
    // Between deliveries the line is refreshed from here, so a stall shows as one.
    ticking_ = true;
    // The mutex is still held here, so the new thread gets going only after `show` returns.
    ticker_ = std::thread([this] {
      std::unique_lock tickLock(mutex_);
      // Waiting releases the mutex. A false result means a second passed without a stop request;
      // the predicate also catches a stop made before the wait began.
      while (!wake_.wait_for(tickLock, kTick, [this] { return !ticking_; })) {
        if (Clock::now() - lastDraw_ >= kTick) draw(progressText(current_, pace(Clock::now())));
      }
    });
  }
}

void ProgressReport::finish() {
  stopTicking();
  std::lock_guard lock(mutex_);
  if (started_ && !redraw_ && current_.kind == Step::downloading) draw(progressText(current_, pace(Clock::now())));
  endLine();
  started_ = false;
}

// The flag changes under the lock so that the ticker cannot miss it between its test and its
// sleep. The join happens outside, since the ticker needs the mutex to leave its wait. Without a
// running thread this does nothing, so it can be called repeatedly.
void ProgressReport::stopTicking() {
  {
    std::lock_guard lock(mutex_);
    ticking_ = false;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// The rate over the samples of the last few seconds, up to `now`, so that it
// falls while nothing arrives; a stall once nothing has come for a while.
Pace ProgressReport::pace(Clock::time_point now) {
  Pace result;
  const auto quiet = now - lastArrival_;
  if (quiet >= kStallAfter) {
    result.stalledSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
    return result;
  }
  if (samples_.empty()) return result;
  while (samples_.size() > 1 && samples_[1].first <= now - kRateWindow) samples_.pop_front();
  // Measured up to `now`, not to the last sample: from 1 MB at 2 s to 4 MB, the rate is 1 MB/s at
  // 5 s and 0.75 MB/s at 6 s if nothing more comes.
  const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
  if (seconds > 0)
    result.bytesPerSecond = static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  return result;
}

// Call with the mutex held. On a terminal "\r" goes back to the line's start and "\033[K" erases
// what a longer text left behind. No line feed is written; `endLine` adds it.
void ProgressReport::draw(const std::string& text) {
  const std::string shown = unicode_ ? text : ascii(text);
  const std::string line = redraw_ ? "\r" + shown + "\033[K" : shown;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  lineOpen_ = true;
  lastDraw_ = Clock::now();
  lastPercent_ = current_.kind == Step::downloading ? percentOf(current_) : -1;
}

// Does nothing without an open line, so no blank lines appear.
void ProgressReport::endLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace lumafen
