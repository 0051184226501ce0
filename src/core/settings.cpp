#include "core/settings.h"

#include <cstring>

namespace lumafen {

namespace {
Settings& current() {
  static Settings instance{kDefaultStoreBase, "Lumafen.app",
                           "Lumafen-Setup/1.0 (macOS quick installer)", {}, {}};
  return instance;
}
}  // namespace

Settings settingsFrom(const char* const* environment, int argc, const char* const* argv) {
  Settings result;
  result.storeBase = kDefaultStoreBase;
  static constexpr char kName[] = "LUMAFEN_STORE_URL=";
  for (auto entry = environment; entry && *entry; ++entry) {
    if (std::strncmp(*entry, kName, sizeof kName - 1) == 0) {
      result.storeBase = *entry + sizeof kName - 1;
      break;
    }
  }
  result.arguments.assign(argv, argv + argc);
  return result;
}

void startWith(Settings settings) { current() = std::move(settings); }

const Settings& settings() { return current(); }

}  // namespace lumafen
