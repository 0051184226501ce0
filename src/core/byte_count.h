#pragma once
// Byte counts for people, in binary units: one wording for the installer's room
// sentences and its helper programs' alike. Header only, so that the helpers,
// which link none of the installer's layers, can use it too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace lumafen {

/// `bytes` for people: "1 byte", "512 bytes", "4.0 KiB", "64.0 MiB", "2.0 GiB".
inline std::string binaryBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace lumafen
