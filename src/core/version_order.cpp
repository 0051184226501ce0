#include "core/version_order.h"

#include <vector>

namespace lumafen {

namespace {

/// The parts of a version of dot-separated numbers, leading zeros dropped; none
/// when `version` is not of that form.
bool numberParts(std::string_view version, std::vector<std::string_view>& parts) {
  if (version.empty()) return false;
  for (;;) {
    const std::size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::string_view::npos) return true;
    version.remove_prefix(dot + 1);
  }
}

/// Two numbers without leading zeros, compared without converting them.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

VersionOrder compareVersions(std::string_view version, std::string_view other) {
  std::vector<std::string_view> mine, theirs;
  if (!numberParts(version, mine) || !numberParts(other, theirs)) return VersionOrder::unordered;
  for (std::size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
    const int order = compareNumbers(i < mine.size() ? mine[i] : "0", i < theirs.size() ? theirs[i] : "0");
    if (order != 0) return order < 0 ? VersionOrder::older : VersionOrder::newer;
  }
  return VersionOrder::same;
}

}  // namespace lumafen
