#include "core/settings.h"

#include <cstring>

namespace lumafen {

namespace {
Settings& current() {
  static Settings instance{kDefaultStoreBase, "Lumafen.app",
                           "Lumafen-Setup/1.0 (macOS quick installer)", true, {}, {}, {}, {}};
  return instance;
}
}  // namespace

Settings settingsFrom(const char* const* environment) {
  Settings result;
  result.storeBase = kDefaultStoreBase;
  static constexpr char kName[] = "LUMAFEN_STORE_URL=";
  static constexpr char kNoFlush[] = "LUMAFEN_NO_FLUSH=";
  bool storeSeen = false;
  for (auto entry = environment; entry && *entry; ++entry) {
    if (!storeSeen && std::strncmp(*entry, kName, sizeof kName - 1) == 0) {
      result.storeBase = *entry + sizeof kName - 1;
      storeSeen = true;
    } else if (std::strncmp(*entry, kNoFlush, sizeof kNoFlush - 1) == 0) {
      result.flush = std::strcmp(*entry + sizeof kNoFlush - 1, "1") != 0;
    }
  }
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
