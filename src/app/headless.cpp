#include "app/headless.h"

#include <cstdio>

#include "app/command_line.h"
#include "app/progress_report.h"
#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "install/destination.h"
#include "platform/files.h"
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

std::string failureNote(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.reason.empty() ? "" : escapeControls(failure.reason) + "\n";
  } catch (...) {
    return {};
  }
}

int runHeadless() {
  std::string line;
  std::string note;
  int status = 0;
  ProgressReport progress(stderr, platform::standardErrorCanRedraw(), platform::localeIsUtf8());
  StepCallback step = [](Step) {};
  if (wantsProgress(settings().arguments)) step = [&progress](Step reached) { progress.show(reached); };
  try {
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(settings().arguments, fallback, platform::currentFolder());
    line = successLine(install(into, step), platform::chip());
  } catch (...) {
    line = failureLine(std::current_exception());
    note = failureNote(std::current_exception());
    status = 1;
  }
  progress.finish();
  if (!note.empty()) std::fwrite(note.data(), 1, note.size(), stderr);
  // The whole line in one write, flushed before the status is returned.
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  return status;
}

}  // namespace lumafen
