#include "core/settings.h"

#include <cstring>

#include "flush_kit.h"

namespace lumafen {

namespace {
Settings& current() {
  static Settings instance{kDefaultStoreBase, "Lumafen.app",
                           "Lumafen-Setup/1.0 (macOS quick installer)", true, {}, {}, {}, {}, {}, {}};
  return instance;
}
}  // namespace

Settings settingsFrom(const char* const* environment) {
  Settings result;
  result.storeBase = kDefaultStoreBase;
  static constexpr char kName[] = "LUMAFEN_STORE_URL=";
  bool storeSeen = false;
  for (auto entry = environment; entry && *entry; ++entry) {
    if (!storeSeen && std::strncmp(*entry, kName, sizeof kName - 1) == 0) {
      result.storeBase = *entry + sizeof kName - 1;
      storeSeen = true;
    }
  }
  result.flush = flush_kit::flushWanted(environment);
  return result;
}

void startWith(Settings settings) { current() = std::move(settings); }

const Settings& settings() { return current(); }

std::vector<std::string> settingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto first = text.find_first_not_of(" \t\r", start);
    if (first < end && text[first] != '#') {
      const auto last = text.find_last_not_of(" \t\r", end - 1);
      lines.push_back(text.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace lumafen
