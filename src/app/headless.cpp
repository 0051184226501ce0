#include "app/headless.h"

#include <cstdio>

#include "app/command_line.h"
#include "app/progress_report.h"
#include "app/settings.h"
#include "core/chip.h"
#include "core/describe.h"
#include "install/destination.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace lumafen {

std::string successLine(const Installed& installed, const std::string& processor) {
  return "ok " + installed.release.version + " " + processor + " " + installed.bundle + "\n";
}

std::string failureLine(std::exception_ptr error) { return "failed: " + describe(error) + "\n"; }

int runHeadless() {
  std::string line;
  int status = 0;
  ProgressReport progress(stderr, platform::standardErrorIsTerminal());
  StepCallback step = [](Step) {};
  if (wantsProgress(settings().arguments)) step = [&progress](Step reached) { progress.show(reached); };
  try {
    const std::string fallback = defaultDestination();
    const std::string into = destinationFrom(settings().arguments, fallback, platform::currentFolder());
    line = successLine(install(into, step), chip());
  } catch (...) {
    line = failureLine(std::current_exception());
    status = 1;
  }
  progress.finish();
  // The whole line in one write, flushed before the status is returned.
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  return status;
}

}  // namespace lumafen
