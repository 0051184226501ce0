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
#include "install/install.h"
#include "platform/files.h"
#include "platform/leftovers.h"
#include "platform/terminal.h"

namespace lumafen {

std::string versionField(const std::string& version) {
  if (version.empty()) return "-";
  if (version == "-") return "\\x2D";
  return escapeWord(version, kVersionShown);
}

std::string successLine(const Outcome& outcome) {
  return "ok " + versionField(outcome.versionAfter.value_or("")) + " " + outcome.arch + " " +
         escapeControls(outcome.bundle, kPathShown) + "\n";
}

std::string failureLine(std::exception_ptr error) {
  return "failed: " + escapeControls(describe(error), kReasonShown) + "\n";
}

std::string unwrittenResultSentence(const std::string& reason, const Outcome* done, std::exception_ptr failure) {
  if (done && done->onlyChecked)
    // TRANSLATORS: the first %s is why the line could not be written, the second what the check found.
    return fill(text("Couldn't write the result line to standard output (%s). The check found: %s"),
                {reason, escapeControls(outcomeMessage(*done), kReasonShown)}) +
           "\n";
  if (done)
    return fill(text("Couldn't write the result line to standard output (%s). Lumafen %s was installed at %s."),
                {reason, versionField(done->versionAfter.value_or("")), escapeControls(done->bundle, kPathShown)}) +
           "\n";
  return fill(text("Couldn't write the result line to standard output (%s). Lumafen was not installed: %s"),
              {reason, escapeControls(describe(failure), kReasonShown)}) +
         "\n";
}

std::pair<std::string, int> checkLine(const Outcome& outcome) {
  std::string line(statusWord(outcome.status));
  if (outcome.status == Status::updateAvailable || outcome.status == Status::newerInstalled)
    line += " " + versionField(outcome.versionBefore.value_or(""));
  // Held: the version held at, or the one a rollback went back to.
  const std::string& version = outcome.status != Status::held ? outcome.offered()
                               : outcome.rolledBackFrom      ? *outcome.versionBefore
                                                             : settings().holdAt.value_or("");
  line += " " + versionField(version) + " " + outcome.arch + " " + escapeControls(outcome.bundle, kPathShown) + "\n";
  const bool settled = outcome.status == Status::current || outcome.status == Status::newerInstalled ||
                       outcome.status == Status::held;
  return {std::move(line), settled ? 0 : 2};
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
// Goes from false to true once and is never reset; read and set it only under the mutex above.
bool resultLineClaimed = false;

/// What the run has found so far and the archive's bytes received, for the
/// report of a run that fails or that a signal stops: rendered without reading anything.
std::mutex knownMutex;
Outcome knownSoFar;
std::atomic<std::int64_t> bytesReceived{0};
/// When the run started, for the duration its record gives.
std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();

void learn(const Outcome& outcome) {
  const std::lock_guard hold(knownMutex);
  knownSoFar = outcome;
}

Outcome failedRun(std::string sentence) {
  Outcome known;
  {
    const std::lock_guard hold(knownMutex);
    known = knownSoFar;
  }
  known.bytesDownloaded = static_cast<std::uint64_t>(bytesReceived.load());
  return failedOutcome(std::move(known), std::move(sentence));
}

/// True for the first caller only: that one writes the run's one result line.
bool claimResultLine() {
  // The exchange returns the old value, so only the caller that finds false gets true back.
  const std::lock_guard hold(resultLineMutex);
  return !std::exchange(resultLineClaimed, true);
}

// Parks the thread that lost the claim. If it returned, it could write a second result line or end
// the process before the winner's line is out.
[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Writes the whole line in one write and flushes it; why that failed, or "".
std::string writeLine(const std::string& line) {
  // Cleared so that an error left over from an earlier call is not given as the reason.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // The flush stands first in the condition so that it runs even after a short write.
  if (std::fflush(stdout) == 0 && written) return "";
  return errno != 0 ? std::system_category().message(errno) : text("the write failed");
}

/// Leaves the record of the run that ended in `outcome` where the command line
/// asks (a check leaves none), with a note for each place it could not.
void keepRecordOf(const Outcome& outcome, const std::string& reason) {
  if (outcome.onlyChecked || commandLine().check) return;
  const double finishedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
  for (const std::string& line : keepRecord(recordOf(outcome, reason, finishedAt, duration))) note(line);
}

}  // namespace

void stopHeadlessRun() {
  if (!claimResultLine()) waitForTheEnd();
  platform::endRunEarly();
  const Outcome stopped = failedRun(text(kStoppedSentence));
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
  std::optional<Outcome> done;
  std::optional<Outcome> failed;
  std::exception_ptr error;
  // Once the new app is about to be put in place a late signal no longer ends the
  // run: the line it would print ("nothing was changed") might no longer be true.
  bool claimed = false;
  auto placed = [&claimed] {
    if (!claimResultLine()) waitForTheEnd();
    claimed = true;
  };
  try {
    Outcome start;
    start.arch = platform::chip();
    learn(start);
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(commandLine(), fallback, platform::currentFolder());
    start.bundle = into + "/" + settings().appName;
    learn(start);
    if (commandLine().check) {
      done = check(into, learn, commandLine().ifNeeded ? Replace::whenOutdated : Replace::always);
      std::tie(line, status) = checkLine(*done);
      if (json) line = jsonLine(*done);
    } else if (commandLine().rollback) {
      done = rollBack(into, placed, learn);
      line = json ? jsonLine(*done) : successLine(*done);
      for (const std::string& line : done->notes) note(line);
    } else {
      const Replace replace = commandLine().ifNeeded ? Replace::whenOutdated : Replace::always;
      done = install(into, step, placed, replace, learn);
      // A copy found current, held or left open gets the same line as one just
      // put in place: it is the app there.
      line = json ? jsonLine(*done) : successLine(*done);
      for (const std::string& line : done->notes) note(line);
      if (done->status == Status::deferred) status = kDeferredExit;
    }
  } catch (...) {
    error = std::current_exception();
    done.reset();
    failed = failedRun(describe(error));
    line = json ? jsonLine(*failed) : failureLine(error);
    status = 1;
  }
  progress.finish();
  if (error) {
    if (const std::string reason = reasonOf(error); !reason.empty()) note(reason);
  }
  if (!claimed && !claimResultLine()) waitForTheEnd();
  if (done || failed) keepRecordOf(done ? *done : *failed, error ? reasonOf(error) : "");
  // The whole line in one write, flushed before the status is returned.
  const std::string unwritten = outputOpen ? writeLine(line) : text("it is closed");
  if (!unwritten.empty()) {
    const std::string sentence = unwrittenResultSentence(unwritten, done ? &*done : nullptr, error);
    std::fwrite(sentence.data(), 1, sentence.size(), stderr);
    return 1;
  }
  return status;
}

}  // namespace lumafen
