/*
 * Decides from the environment and the arguments alone whether a window could be shown, and words
 * the message for a display that won't open. A variable set to an empty string counts as unset
 * throughout.
 */
#include "ui/display_check.h"

#include <cstdlib>
#include <cstring>

namespace lumafen::ui {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool hasDisplay(int argc, char** argv) {
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i) {
    // A trailing "-platform" with no value after it picks nothing, so it doesn't count.
    if (std::strcmp(argv[i], "-platform") == 0 && i + 1 < argc) return true;
  }
  return false;
}

std::string unreachableDisplayMessage() {
  std::string name;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (isSet(variable)) {
      name = std::getenv(variable);
      break;
    }
  }
  if (name.empty()) return text("The installer window couldn't open the display. Run it with --headless to install without a window.");
  return fill(text("The installer window couldn't open the display %s. Run it with --headless to install without a window."), {name});
}

}  // namespace lumafen::ui
