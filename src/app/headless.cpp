#include "app/headless.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/command_line.h"
#include "app/progress_report.h"
#include "app/run_report.h"
#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "install/destination.h"
#include "platform/files.h"
#include "platform/leftovers.h"
#include "platform/terminal.h"

namespace lumafen {

namespace {

constexpr std::string_view kCut = "…";

/// The length of the valid UTF-8 sequence at the start of `text` and its code
/// point; 0 when it is not one (overlong forms and surrogates are not).
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  codePoint = value;
  return length;
}

bool breaksOrReorders(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isWhiteSpace(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string escape(std::string_view text, bool spacesToo, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  std::size_t fits = 0;  // the longest prefix of whole pieces that leaves room for the cut mark
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(text, c);
    if (length != 0 && !breaksOrReorders(c) && !(spacesToo && isWhiteSpace(c))) {
      escaped.append(text.substr(0, length));
    } else if (length == 1 && c == '\n') {
      escaped += "\\n";
    } else if (length == 1 && c == '\r') {
      escaped += "\\r";
    } else if (length == 1 && c == '\t') {
      escaped += "\\t";
    } else {
      if (length == 0) length = 1;  // a byte that is no UTF-8: escaped on its own
      for (std::size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        escaped += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      }
    }
    text.remove_prefix(length);
    if (escaped.size() > limit) {
      escaped.resize(fits);
      return escaped.append(kCut);
    }
    if (escaped.size() + kCut.size() <= limit) fits = escaped.size();
  }
  return escaped;
}

}  // namespace

std::string escapeControls(std::string_view text, std::size_t limit) { return escape(text, false, limit); }

std::string escapeWord(std::string_view text, std::size_t limit) { return escape(text, true, limit); }

std::string successLine(const Installed& installed, const std::string& processor) {
  return "ok " + escapeWord(installed.release.version, kVersionShown) + " " + processor + " " +
         escapeControls(installed.bundle, kPathShown) + "\n";
}

std::string failureLine(std::exception_ptr error) {
  return "failed: " + escapeControls(describe(error), kReasonShown) + "\n";
}

std::string unwrittenResultSentence(const std::string& reason, const Installed* installed,
                                    std::exception_ptr failure) {
  std::string sentence = "Couldn't write the result line to standard output (" + reason + "). ";
  if (installed)
    sentence += "Lumafen " + escapeWord(installed->release.version, kVersionShown) + " was installed at " +
                escapeControls(installed->bundle, kPathShown) + ".";
  else
    sentence += "Lumafen was not installed: " + escapeControls(describe(failure), kReasonShown);
  return sentence + "\n";
}

std::pair<std::string, int> checkLine(const InstallStatus& status, const std::string& processor) {
  const std::string tail = escapeWord(status.release.version, kVersionShown) + " " + processor + " " +
                           escapeControls(status.bundle, kPathShown) + "\n";
  if (!status.installed) return {"not_installed " + tail, 2};
  if (status.current()) return {"current " + tail, 0};
  return {"update_available " + escapeWord(*status.installed, kVersionShown) + " " + tail, 2};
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

/// The app's place and the archive's bytes received so far, for the JSON line of
/// a run that a signal stops.
std::mutex runBundleMutex;
std::string runBundle;
std::atomic<std::int64_t> bytesReceived{0};

std::string bundleOfRun() {
  const std::lock_guard hold(runBundleMutex);
  return runBundle;
}

/// True for the first caller only: that one writes the run's one result line.
bool claimResultLine() {
  const std::lock_guard hold(resultLineMutex);
  return !std::exchange(resultLineClaimed, true);
}

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Writes the whole line in one write and flushes it; why that failed, or "".
std::string writeLine(const std::string& line) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if (std::fflush(stdout) == 0 && written) return "";
  return errno != 0 ? std::system_category().message(errno) : "the write failed";
}

}  // namespace

void stopHeadlessRun() {
  if (!claimResultLine()) waitForTheEnd();
  platform::endRunEarly();
  if (wantsJson(settings().arguments)) {
    // The stopped line's sentence, without "failed: " and the line feed.
    const std::string_view line = kStoppedLine;
    const std::string stopped(line.substr(8, line.size() - 9));
    writeLine(jsonLine(failureReport(stopped, bundleOfRun(), platform::chip(),
                                     static_cast<std::uint64_t>(bytesReceived.load()))));
  } else {
    writeLine(kStoppedLine);
  }
}

int runHeadless() {
  // First, before anything opens a file that could take standard output's place.
  const bool outputOpen = platform::fillClosedStandardStreams();
  noteIgnoredArguments();
  std::string line;
  int status = 0;
  ProgressReport progress(stderr, platform::standardErrorCanRedraw(), platform::localeIsUtf8());
  const bool showProgress = wantsProgress(settings().arguments);
  const bool json = wantsJson(settings().arguments);
  StepCallback step = [&progress, showProgress](Step reached) {
    if (reached.kind == Step::downloading) bytesReceived = reached.received;
    if (showProgress) progress.show(reached);
  };
  std::optional<Installed> installed;
  std::exception_ptr error;
  // Once the new app is in place a late signal no longer ends the run: the line
  // it would print ("nothing was changed") would no longer be true.
  bool claimed = false;
  auto placed = [&claimed] {
    if (!claimResultLine()) waitForTheEnd();
    claimed = true;
  };
  std::string bundle;
  try {
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(settings().arguments, fallback, platform::currentFolder());
    bundle = into + "/" + settings().appName;
    {
      const std::lock_guard hold(runBundleMutex);
      runBundle = bundle;
    }
    if (wantsCheck(settings().arguments)) {
      const InstallStatus found = installStatus(into);
      std::tie(line, status) = checkLine(found, platform::chip());
      if (json) line = jsonLine(reportOf(found, platform::chip()));
    } else {
      const Replace replace = wantsIfNeeded(settings().arguments) ? Replace::whenOutdated : Replace::always;
      installed = install(into, step, placed, replace);
      // A copy found current gets the same line as one just put in place.
      line = json ? jsonLine(reportOf(*installed, platform::chip())) : successLine(*installed, platform::chip());
      for (const std::string& text : installed->notes) note(text);
    }
  } catch (...) {
    error = std::current_exception();
    line = json ? jsonLine(failureReport(describe(error), bundle, platform::chip(),
                                         static_cast<std::uint64_t>(bytesReceived.load())))
                : failureLine(error);
    status = 1;
  }
  progress.finish();
  if (error) {
    if (const std::string reason = reasonOf(error); !reason.empty()) note(reason);
  }
  if (!claimed && !claimResultLine()) waitForTheEnd();
  // The whole line in one write, flushed before the status is returned.
  const std::string unwritten = outputOpen ? writeLine(line) : "it is closed";
  if (!unwritten.empty()) {
    const std::string sentence = unwrittenResultSentence(unwritten, installed ? &*installed : nullptr, error);
    std::fwrite(sentence.data(), 1, sentence.size(), stderr);
    return 1;
  }
  return status;
}

}  // namespace lumafen
