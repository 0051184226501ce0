#include "archive_manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/failure.h"
#include "core/manifest.h"
#include "decoders.h"
#include "entry_reader.h"
#include "fetch/sha256.h"
#include "platform/digest.h"
#include "zip_format.h"
#include "zip_index.h"

namespace lumafen::release {
namespace {

using ditto::EntryKind;
using ditto::IndexedEntry;

/// The longest data descriptor: signature, CRC-32 and two 8-byte sizes.
constexpr std::uint64_t kLongestDescriptor = 24;

/// One unnamed temporary file that each file entry is decoded into in turn.
class Scratch {
 public:
  Scratch() : file_(std::tmpfile(), &std::fclose) {
    if (!file_) throw std::runtime_error("Cannot make a temporary file: " + std::string(std::strerror(errno)) + ".");
  }
  int fd() const { return fileno(file_.get()); }

  void clear() {
    if (::ftruncate(fd(), 0) != 0)
      throw std::runtime_error("Cannot empty the temporary file: " + std::string(std::strerror(errno)) + ".");
  }

  /// SHA-256 of the first `size` bytes.
  std::string digest(std::uint64_t size) const {
    platform::Sha256 hash;
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
      const ssize_t n = ::pread(fd(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at),
                                static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Cannot read the temporary file back.");
      hash.update(buffer.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return hexDigest(hash.finish());
  }

 private:
  std::unique_ptr<FILE, decltype(&std::fclose)> file_;
};

/// Where the bytes of the entry at `start` end: its local header, name, extra
/// field and data, and its data descriptor when its flags announce one. The
/// descriptor is 12 to 24 bytes (signature and zip64 sizes optional); it is taken
/// to reach the next local header (`next`) when that lies within that reach, and
/// read otherwise.
std::uint64_t entryEnd(const ditto::Archive& archive, const IndexedEntry& entry, std::uint64_t next) {
  unsigned char fixed[ditto::zip::kLocalSize];
  ditto::zip::LocalHeader header;
  if (!archive.readAt(fixed, sizeof fixed, entry.localOffset) || !ditto::zip::readLocalHeader(fixed, header))
    throw archive.refusal("a local header is damaged");
  const std::uint64_t dataEnd =
      header.dataAt(entry.localOffset) + entry.compressedSize;
  if (!(header.flags & ditto::zip::kFlagDescriptor)) return dataEnd;
  if (next >= dataEnd && next - dataEnd >= 12 && next - dataEnd <= kLongestDescriptor) return next;
  unsigned char signature[4];
  const bool signed_ =
      archive.readAt(signature, 4, dataEnd) && ditto::le32(signature) == ditto::zip::kDescriptorSignature;
  const bool zip64 = entry.compressedSize >= 0xFFFFFFFFu || entry.size >= 0xFFFFFFFFu;
  return std::min(next, dataEnd + (signed_ ? 4 : 0) + 4 + (zip64 ? 16 : 8));
}

const char* kindName(EntryKind kind) {
  return kind == EntryKind::Folder ? "folder" : kind == EntryKind::Link ? "link" : "file";
}

}  // namespace

std::string sha256OfBytes(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hexDigest(hash.finish());
}

std::string archiveManifest(const std::string& path) {
  const ditto::Archive archive = ditto::Archive::open(path);
  const ditto::ZipIndex index = ditto::readZipIndex(archive);
  const ditto::zip::EndRecords records = ditto::zip::findEndRecords(archive);

  // Every entry, passed over or not, in the order of its local header: each
  // entry's bytes end at the next one's header at the latest.
  std::vector<const IndexedEntry*> order;
  for (const IndexedEntry& entry : index.entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const IndexedEntry* a, const IndexedEntry* b) { return a->localOffset < b->localOffset; });

  ditto::EntryReader reader(archive, index);
  Scratch scratch;
  std::string entries;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const IndexedEntry& entry = *order[i];
    if (entry.kind == EntryKind::Skipped) continue;
    const std::uint64_t next = i + 1 < order.size() ? order[i + 1]->localOffset : records.directoryOffset;
    const std::uint64_t end = entryEnd(archive, entry, next);
    nlohmann::ordered_json line{{"path", index.pathOf(entry)},
                                {"kind", kindName(entry.kind)},
                                {"mode", entry.permissions},
                                {"size", entry.size}};
    reader.open(entry);
    if (entry.kind == EntryKind::Link) {
      const std::string target = reader.readAll();
      line["size"] = target.size();
      line["sha256"] = sha256OfBytes(target);
    } else if (entry.kind == EntryKind::File) {
      scratch.clear();
      reader.writeTo(scratch.fd(), index.pathOf(entry));
      line["sha256"] = scratch.digest(entry.size);
    }
    line["method"] = ditto::kMethods[entry.method].number;
    line["crc32"] = entry.crc;
    line["offset"] = entry.localOffset;
    line["length"] = end - entry.localOffset;
    if (!entries.empty()) entries += ",\n";
    entries += "  " + line.dump();
  }

  const nlohmann::ordered_json top{{"size", archive.size}, {"sha256", sha256(path)}};
  std::string manifest = "{\n \"format\": " + std::to_string(kManifestFormat) + ",\n \"archive\": " + top.dump() +
                         ",\n \"entries\": [\n" + entries + (entries.empty() ? "" : "\n") + " ]\n}\n";
  try {
    readManifest(manifest);
  } catch (const Failure& refused) {
    throw std::runtime_error("The installer would not read the manifest of " + path + ": " + refused.reason);
  }
  return manifest;
}

}  // namespace lumafen::release
