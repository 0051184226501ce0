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
#include "app/run_records.h"
#include "app/run_report.h"
#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "core/text.h"
#include "install/destination.h"
#include "platform/files.h"
#include "platform/leftovers.h"
#include "platform/terminal.h"

namespace lumafen {

std::string successLine(const Installed& installed, const std::string& processor) {
  return "ok " + escapeWord(installed.release.version, kVersionShown) + " " + processor + " " +
         escapeControls(installed.bundle, kPathShown) + "\n";
}

std::string failureLine(std::exception_ptr error) {
  return "failed: " + escapeControls(describe(error), kReasonShown) + "\n";
}

std::string unwrittenResultSentence(const std::string& reason, const Installed* installed,
                                    std::exception_ptr failure) {
  if (installed)
    return fill(text("Couldn't write the result line to standard output (%s). Lumafen %s was installed at %s."),
                {reason, escapeWord(installed->release.version, kVersionShown),
                 escapeControls(installed->bundle, kPathShown)}) +
           "\n";
  return fill(text("Couldn't write the result line to standard output (%s). Lumafen was not installed: %s"),
              {reason, escapeControls(describe(failure), kReasonShown)}) +
         "\n";
}

std::pair<std::string, int> checkLine(const InstallStatus& status, const std::string& processor) {
  const std::string tail = escapeWord(status.release.version, kVersionShown) + " " + processor + " " +
                           escapeControls(status.bundle, kPathShown) + "\n";
  if (!status.installed) return {"not_installed " + tail, 2};
  if (status.current()) return {"current " + tail, 0};
  return {"update_available " + escapeWord(*status.installed, kVersionShown) + " " + tail, 2};
}

void note(const std::string& text) {
  const std::string line = noteLine(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void noteIgnoredArguments() {
  for (const std::string& line : unusedWordNotes(commandLine(), defaultDestination())) note(line);
}

namespace {

std::mutex resultLineMutex;
bool resultLineClaimed = false;

/// The app's place and the archive's bytes received so far, for the JSON line of
/// a run that a signal stops.
std::mutex runBundleMutex;
std::string runBundle;
std::atomic<std::int64_t> bytesReceived{0};
/// When the run started, for the duration its records give.
std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();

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
  return errno != 0 ? std::system_category().message(errno) : text("the write failed");
}

/// Leaves the record of the run that `report` tells of where the command line
/// asks (a check leaves none), with a note for each place it could not.
void keepRecordOf(const RunReport& report, const std::string& reason) {
  if (commandLine().check) return;
  const double finishedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
  for (const std::string& line : keepRecord(recordOf(report, reason, finishedAt, duration))) note(line);
}

}  // namespace

void stopHeadlessRun() {
  if (!claimResultLine()) waitForTheEnd();
  platform::endRunEarly();
  const RunReport stopped = failureReport(text(kStoppedSentence), bundleOfRun(), platform::chip(),
                                          static_cast<std::uint64_t>(bytesReceived.load()));
  keepRecordOf(stopped, "");
  if (commandLine().json) {
    writeLine(jsonLine(stopped));
  } else {
    writeLine("failed: " + text(kStoppedSentence) + "\n");
  }
}

int runHeadless() {
  runStart = std::chrono::steady_clock::now();
  // First, before anything opens a file that could take standard output's place.
  const bool outputOpen = platform::fillClosedStandardStreams();
  noteIgnoredArguments();
  std::string line;
  int status = 0;
  ProgressReport progress(stderr, platform::standardErrorCanRedraw(), platform::localeIsUtf8());
  const bool showProgress = commandLine().progress;
  const bool json = commandLine().json;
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
  std::optional<RunReport> report;
  try {
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(commandLine(), fallback, platform::currentFolder());
    bundle = into + "/" + settings().appName;
    {
      const std::lock_guard hold(runBundleMutex);
      runBundle = bundle;
    }
    if (commandLine().check) {
      const InstallStatus found = installStatus(into);
      std::tie(line, status) = checkLine(found, platform::chip());
      if (json) line = jsonLine(reportOf(found, platform::chip()));
    } else {
      const Replace replace = commandLine().ifNeeded ? Replace::whenOutdated : Replace::always;
      installed = install(into, step, placed, replace);
      report = reportOf(*installed, platform::chip());
      // A copy found current gets the same line as one just put in place.
      line = json ? jsonLine(*report) : successLine(*installed, platform::chip());
      for (const std::string& line : installed->notes) note(line);
    }
  } catch (...) {
    error = std::current_exception();
    report = failureReport(describe(error), bundle, platform::chip(), static_cast<std::uint64_t>(bytesReceived.load()));
    line = json ? jsonLine(*report) : failureLine(error);
    status = 1;
  }
  progress.finish();
  if (error) {
    if (const std::string reason = reasonOf(error); !reason.empty()) note(reason);
  }
  if (!claimed && !claimResultLine()) waitForTheEnd();
  if (report) keepRecordOf(*report, error ? reasonOf(error) : "");
  // The whole line in one write, flushed before the status is returned.
  const std::string unwritten = outputOpen ? writeLine(line) : text("it is closed");
  if (!unwritten.empty()) {
    const std::string sentence = unwrittenResultSentence(unwritten, installed ? &*installed : nullptr, error);
    std::fwrite(sentence.data(), 1, sentence.size(), stderr);
    return 1;
  }
  return status;
}

}  // namespace lumafen
