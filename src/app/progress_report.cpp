#include "app/progress_report.h"

#include <cmath>

namespace lumafen {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

int percentOf(const Step& step) { return static_cast<int>(std::floor(step.fraction * 100)); }

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::string byteCount(double bytes) {
  if (bytes < 1e3) return std::to_string(static_cast<long long>(bytes)) + " B";
  if (bytes < 1e6) return oneDecimal(bytes / 1e3) + " kB";
  if (bytes < 1e9) return oneDecimal(bytes / 1e6) + " MB";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

std::string progressText(const Step& step, double seconds) {
  switch (step.kind) {
    case Step::asking:
      return "Asking the Lumafen Store for the latest release…";
    case Step::checking:
      return "Checking the download…";
    case Step::installing:
      return "Installing…";
    case Step::downloading:
      break;
  }
  std::string text = "Downloading…";
  if (step.expected <= 0) return text;
  text += " " + std::to_string(percentOf(step)) + "%  " + byteCount(static_cast<double>(step.received)) + " of " +
          byteCount(static_cast<double>(step.expected));
  if (seconds > 0) text += "  " + byteCount(static_cast<double>(step.received) / seconds) + "/s";
  return text;
}

ProgressReport::ProgressReport(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void ProgressReport::show(const Step& step) {
  const bool newStage = !started_ || step.kind != current_.kind;
  if (newStage) {
    // Elsewhere than a terminal the download's line waits for its final figures.
    if (started_ && !terminal_ && current_.kind == Step::downloading)
      draw(progressText(current_, secondsDownloading()));
    endLine();
    if (step.kind == Step::downloading) downloadStart_ = Clock::now();
  }
  started_ = true;
  current_ = step;
  if (!terminal_) {
    if (step.kind != Step::downloading) draw(progressText(step, 0));
    return;
  }
  if (step.kind == Step::downloading && !newStage) {
    const auto now = Clock::now();
    if (percentOf(step) == lastPercent_ && now - lastDraw_ < kRedrawEvery) return;
  }
  draw(progressText(step, step.kind == Step::downloading ? secondsDownloading() : 0));
}

void ProgressReport::finish() {
  if (started_ && !terminal_ && current_.kind == Step::downloading)
    draw(progressText(current_, secondsDownloading()));
  endLine();
  started_ = false;
}

double ProgressReport::secondsDownloading() const {
  return std::chrono::duration<double>(Clock::now() - downloadStart_).count();
}

void ProgressReport::draw(const std::string& text) {
  const std::string line = terminal_ ? "\r" + text + "\033[K" : text;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  lineOpen_ = true;
  lastDraw_ = Clock::now();
  lastPercent_ = current_.kind == Step::downloading ? percentOf(current_) : -1;
}

void ProgressReport::endLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace lumafen
