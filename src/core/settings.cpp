/*
 * Keeps one process-wide settings value and the parsers that feed it. `settingsFrom` builds a
 * value from an environment block without touching the shared one; `startWith` then installs it,
 * and `settings` hands out a reference to it. That reference sees a later `startWith`, which takes
 * no lock, so install before other threads read.
 */
#include "core/settings.h"

#include <cstring>

#include "flush_kit.h"

namespace lumafen {

namespace {
Settings& current() {
  // Built on first use, so reading before `startWith` yields the default store address.
  static Settings instance = [] {
    Settings defaults;
    defaults.storeBase = kDefaultStoreBase;
    return defaults;
  }();
  return instance;
}
}  // namespace

Settings settingsFrom(const char* const* environment) {
  Settings result;
  result.storeBase = kDefaultStoreBase;
  static constexpr char kName[] = "LUMAFEN_STORE_URL=";
  static constexpr char kMaxArchive[] = "LUMAFEN_MAX_ARCHIVE_SIZE=";
  // Each variable's first entry counts, as getenv (and setenv, which replaces it) finds it.
  bool storeSeen = false;
  bool maxArchiveSeen = false;
  for (auto entry = environment; entry && *entry; ++entry) {
    if (!storeSeen && std::strncmp(*entry, kName, sizeof kName - 1) == 0) {
      result.storeBase = *entry + sizeof kName - 1;
      storeSeen = true;
    } else if (!maxArchiveSeen && std::strncmp(*entry, kMaxArchive, sizeof kMaxArchive - 1) == 0) {
      // Set even when the value proves unreadable, so a later duplicate can't take its place.
      maxArchiveSeen = true;
      const std::string_view value = *entry + sizeof kMaxArchive - 1;
      if (auto size = readByteSize(value)) {
        result.maxArchiveBytes = *size;
      } else {
        result.unreadableMaxArchiveSize = value.empty() ? std::string("\"\"") : std::string(value);
      }
    }
  }
  result.flush = flush_kit::flushWanted(environment);
  return result;
}

std::optional<std::uint64_t> readByteSize(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t number = 0;
  // The largest result accepted, 2^63, whether written out in digits or reached through a unit.
  constexpr std::uint64_t kMost = std::uint64_t{1} << 63;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tested before the product is formed, which could wrap past 2^64 to a small number.
    if (number > (kMost - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  unsigned shift = 0;
  if (!unit.empty()) {
    static constexpr std::string_view kLetters = "KMGT";
    const auto letter = kLetters.find(unit.front());
    // A unit is one capital letter, alone or followed by "iB": "K" and "KiB" pass, "KB" and "k"
    // don't.
    if (letter == std::string_view::npos || (unit.size() != 1 && unit.substr(1) != "iB")) return std::nullopt;
    shift = 10 * static_cast<unsigned>(letter + 1);
  }
  // Comparing before shifting keeps bits from being lost: "8388608T" is exactly 2^63 and passes,
  // "8388609T" is refused. Zero is refused too.
  if (number == 0 || number > (kMost >> shift)) return std::nullopt;
  return number << shift;
}

void startWith(Settings settings) { current() = std::move(settings); }

const Settings& settings() { return current(); }

std::vector<std::string> settingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // On a blank line this search runs on into later text or finds nothing; `first < end` rejects
    // both.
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
