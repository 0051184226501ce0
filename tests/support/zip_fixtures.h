#pragma once
// Zip archives for tests, made with the tools people use: Info-ZIP and bsdtar for
// archives of real folders, Python's zipfile for hand-made (also hostile) entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumafen::test {

/// One entry of a hand-made archive.
struct ZipEntrySpec {
  /// The name exactly as stored; folders end in '/'.
  std::string name;
  /// The full Unix mode: 0100644 a file, 040755 a folder, 0120777 a symbolic link
  /// (whose content is its target), 020644 a device file, and so on.
  unsigned mode = 0100644;
  std::string content;
  /// When not 0, the content is this many zero bytes, deflated, instead of `content`.
  std::uint64_t zeros = 0;
  /// When set, the uncompressed size both headers declare instead of the true one.
  std::optional<std::uint32_t> declaredSize = std::nullopt;
  /// Size and CRC follow the data in a data descriptor; the local header holds 0.
  bool dataDescriptor = false;
};

/// Writes `archive` with Python's zipfile: `entries` in order, stored (not
/// compressed, unless made of `zeros`), marked as made on Unix, dated 2021-05-06
/// 07:08:10 local time. Raises std::runtime_error when Python fails.
void writeCraftedZip(const std::filesystem::path& archive, const std::vector<ZipEntrySpec>& entries);

enum class ZipTool { InfoZip, Bsdtar };

/// Packs everything inside `folder` (names relative to it, links kept as links)
/// into the new `archive` with Info-ZIP ("zip -y -r") or bsdtar ("--format zip").
/// Raises std::runtime_error when the tool fails.
void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive,
               ZipTool tool);

}  // namespace lumafen::test
