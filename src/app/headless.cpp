#include "app/headless.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/command_line.h"
#include "app/progress_report.h"
#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "install/destination.h"
#include "platform/files.h"
#include "platform/leftovers.h"
#include "platform/terminal.h"

namespace lumafen {

std::string escapeControls(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F, written in UTF-8 as C2 80..C2 9F.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      escaped += text[i];
    } else if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\r') {
      escaped += "\\r";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else {
      for (std::size_t n = 0; n < (c1 ? 2u : 1u); ++n) {
        const auto b = static_cast<unsigned char>(text[i + n]);
        escaped += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      }
      if (c1) ++i;
    }
  }
  return escaped;
}

std::string successLine(const Installed& installed, const std::string& processor) {
  return "ok " + escapeControls(installed.release.version) + " " + processor + " " +
         escapeControls(installed.bundle) + "\n";
}

std::string failureLine(std::exception_ptr error) { return "failed: " + escapeControls(describe(error)) + "\n"; }

std::pair<std::string, int> checkLine(const InstallStatus& status, const std::string& processor) {
  const std::string tail =
      escapeControls(status.release.version) + " " + processor + " " + escapeControls(status.bundle) + "\n";
  if (!status.installed) return {"not_installed " + tail, 2};
  if (status.current()) return {"current " + tail, 0};
  return {"update_available " + escapeControls(*status.installed) + " " + tail, 2};
}

void note(const std::string& text) {
  const std::string line = "lumafen-setup: " + escapeControls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void noteIgnoredArguments() {
  for (const std::string& text : ignoredArgumentNotes(settings().arguments, defaultDestination())) note(text);
}

namespace {

std::mutex resultLineMutex;
bool resultLineClaimed = false;

/// True for the first caller only: that one writes the run's one result line.
bool claimResultLine() {
  const std::lock_guard hold(resultLineMutex);
  return !std::exchange(resultLineClaimed, true);
}

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Writes the whole line in one write and flushes it; false when that failed.
bool writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0;
}

}  // namespace

void stopHeadlessRun() {
  if (!claimResultLine()) waitForTheEnd();
  platform::endRunEarly();
  writeLine(kStoppedLine);
}

int runHeadless() {
  noteIgnoredArguments();
  std::string line;
  int status = 0;
  ProgressReport progress(stderr, platform::standardErrorCanRedraw(), platform::localeIsUtf8());
  StepCallback step = [](Step) {};
  if (wantsProgress(settings().arguments)) step = [&progress](Step reached) { progress.show(reached); };
  std::exception_ptr error;
  // Once the new app is in place a late signal no longer ends the run: the line
  // it would print ("nothing was changed") would no longer be true.
  bool claimed = false;
  auto placed = [&claimed] {
    if (!claimResultLine()) waitForTheEnd();
    claimed = true;
  };
  try {
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(settings().arguments, fallback, platform::currentFolder());
    if (wantsCheck(settings().arguments)) {
      std::tie(line, status) = checkLine(installStatus(into), platform::chip());
    } else {
      Installed installed = install(into, step, placed);
      line = successLine(installed, platform::chip());
      if (!installed.note.empty()) note(installed.note);
    }
  } catch (...) {
    error = std::current_exception();
    line = failureLine(error);
    status = 1;
  }
  progress.finish();
  if (error) {
    if (const std::string reason = reasonOf(error); !reason.empty()) note(reason);
  }
  if (!claimed && !claimResultLine()) waitForTheEnd();
  // The whole line in one write, flushed before the status is returned.
  if (!writeLine(line)) return 1;
  return status;
}

}  // namespace lumafen
