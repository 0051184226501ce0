#include "ui/step_display.h"

#include <cmath>

namespace lumafen::ui {

std::string processorLabel(const std::string& chipName) {
  return chipName == "arm64" ? "Apple Silicon" : "Intel";
}

std::int64_t percentage(double fraction) {
  const double percent = std::trunc(fraction * 100);
  // A progress report is always a finite share; these bounds only keep a stray
  // value readable and its conversion defined. 2^63 is exact in a double.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(percent) || percent <= -kLimit) return 0;
  if (percent >= kLimit) return 100;
  return static_cast<std::int64_t>(percent);
}

std::string statusText(Step step, const std::string& chipName) {
  switch (step.kind) {
    case Step::asking:
      return text("Finding the latest release for your Mac…");
    case Step::downloading:
      // TRANSLATORS: the processor ("Apple Silicon", "Intel") and the whole percentage.
      return fill(text("Downloading Lumafen (%s)… %s%%"),
                  {processorLabel(chipName), std::to_string(percentage(step.fraction))});
    case Step::checking:
      return text("Checking the download…");
    case Step::installing:
      return text("Installing into Applications…");
  }
  return "";
}

std::string successTitle(const std::string& version) { return fill(text("Lumafen %s is installed"), {version}); }

std::string failureAnnouncement(const std::string& message) {
  // TRANSLATORS: the failure heading ("Couldn't install Lumafen"), then the reason.
  return fill(text("%s: %s"), {text(kFailureTitle), message});
}

std::string successAnnouncement(const std::string& version) {
  // TRANSLATORS: the success heading, then the status line ("Opening it now. …").
  return fill(text("%s. %s"), {successTitle(version), text(kSuccessStatus)});
}

}  // namespace lumafen::ui
