#pragma once
// Zip archives made byte by byte, for what no zip tool writes on request: entries
// whose records disagree or share bytes, zip64 records, stubs before the archive,
// padding after it, offsets beyond 4 GiB (over a sparse hole).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumafen::test {

struct BuiltEntry {
  std::string name{};
  /// The entry's bytes, stored as they are whatever `method` declares.
  std::string data{};
  /// The full Unix mode: 0100644 a file, 040755 a folder, 0120777 a link.
  unsigned mode = 0100644;
  std::uint16_t method = 0;
  /// A hole of this many bytes before the local header (a sparse file).
  std::uint64_t holeBefore = 0;
  /// What the local header says instead of the central record's values.
  std::optional<std::string> localName{};
  std::optional<std::uint16_t> localMethod{};
  /// The compressed size declared larger than the data by this many bytes.
  std::uint64_t declaredBeyond = 0;
  /// The uncompressed size both headers declare, instead of the data's size
  /// (in zip64 fields when it needs 64 bits).
  std::optional<std::uint64_t> declaredSize{};
  /// The CRC-32 both headers give, instead of the data's (for data that is
  /// packed: its unpacked bytes' CRC).
  std::optional<std::uint32_t> crc{};
  /// No local header of its own: the central record points at the header of
  /// entries[*sharesHeaderOf].
  std::optional<std::size_t> sharesHeaderOf{};
  /// Sizes and offset in zip64 fields even when they would fit 32 bits.
  bool zip64 = false;
  /// Sizes and CRC in a data descriptor (with its signature) after the data.
  bool descriptor = false;
  /// The descriptor flag set, sizes left to the central record, and no
  /// descriptor written after the data.
  bool descriptorLeftOut = false;
  /// Extra fields after any zip64 field: `extra` in both headers, unless
  /// `localExtra` gives the local header's.
  std::string extra{};
  std::optional<std::string> localExtra{};
};

/// An Info-ZIP Unicode path extra field naming `unicodeName`, for the stored
/// name whose CRC-32 is `nameCrc`.
std::string unicodePathField(std::uint32_t nameCrc, const std::string& unicodeName);

/// The CRC-32 of `bytes`.
std::uint32_t crc32Of(const std::string& bytes);

struct BuiltZip {
  std::vector<BuiltEntry> entries{};
  /// Bytes before the zip data that its offsets do not count.
  std::string stub{};
  /// Bytes after the end record.
  std::string padding{};
  /// A zip64 end record and locator, and the old record's fields saturated (its
  /// disk fields 0xFFFF too, as some writers do). Made anyway when needed.
  bool zip64End = false;
  /// The central records in the reverse order of the local headers.
  bool directoryReversed = false;
};

/// Writes `zip` to `file`.
void writeBuiltZip(const std::filesystem::path& file, const BuiltZip& zip);

}  // namespace lumafen::test
