#include "zip_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "decoders.h"
#include "tool_error.h"

namespace ditto {
namespace {

// Reads of the central directory: large enough for any one record (at most
// 46 + 3 × 65,535 bytes) and for few system calls, small enough to stay cheap.
constexpr std::size_t kDirectoryBuffer = 256 << 10;
// Reads of local headers: small entries' headers lie many to such a window.
constexpr std::size_t kLocalWindow = 64 << 10;
// What a local header's extra fields usually take.
constexpr std::size_t kExtraAllowance = 1024;

constexpr unsigned kHostMsDos = 0, kHostUnix = 3, kHostMacOsX = 19;

// A name for messages: whole when short, else its start and end, so that a
// refusal of a name of 65,535 bytes stays a readable line.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 160;
  if (name.size() <= kShown) return quotedName(std::string(name));
  return quotedName(std::string(name.substr(0, kShown - 40))) + "..." +
         quotedName(std::string(name.substr(name.size() - 40)));
}

std::string entryName(std::string_view name) { return "the entry " + shownName(name); }

// Reads the central directory front to back, a window at a time.
class DirectoryReader {
 public:
  DirectoryReader(const Archive& archive, const zip::EndRecords& records)
      : window_(archive, kDirectoryBuffer),
        end_(records.directoryOffset + records.directorySize),
        position_(records.directoryOffset) {}

  bool atEnd() const { return position_ >= end_; }

  /// The next `size` bytes of the directory, or nullptr when it ends first.
  const unsigned char* peek(std::size_t size) {
    if (size > end_ - position_) return nullptr;
    return window_.bytes(position_, size, end_ - position_);
  }
  void skip(std::size_t size) { position_ += size; }

 private:
  ArchiveWindow window_;
  std::uint64_t end_, position_;
};

// The entry's place relative to the destination, or the reason it has none.
std::string normalPath(std::string_view name, const Archive& archive) {
  if (name.find('\0') != std::string_view::npos)
    throw archive.refusal(entryName(name) + " has a NUL character in its name");
  if (name.starts_with('/')) throw archive.refusal(entryName(name) + " has an absolute path");
  std::string path;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") throw archive.refusal(entryName(name) + " has a \"..\" component");
    if (part.size() > kMaxName)
      throw archive.refusal(entryName(name) + " has a name of " + std::to_string(part.size()) +
                            " bytes, longer than the " + std::to_string(kMaxName) +
                            " bytes the system allows");
    if (!part.empty() && part != ".") {
      if (!path.empty()) path += '/';
      path += part;
    }
    start = end + 1;
  }
  if (path.size() > kMaxPath)
    throw archive.refusal(entryName(name) + " has a path of " + std::to_string(path.size()) +
                          " bytes, longer than the " + std::to_string(kMaxPath) +
                          " bytes the system allows");
  return path;
}

const char* kindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::Folder: return "a folder";
    case EntryKind::File: return "a file";
    case EntryKind::Link: return "a symbolic link";
    case EntryKind::Skipped: break;
  }
  return "nothing";
}

// The entry a central record describes, and its normalised path.
IndexedEntry readEntry(const zip::CentralRecord& central, const std::string& path,
                       const Archive& archive) {
  IndexedEntry entry;
  entry.crc = central.crc;
  entry.compressedSize = central.compressedSize;
  entry.size = central.size;
  entry.localOffset = central.localOffset;
  ExtraTimes times;
  readExtraTimes(central.extra, central.extraLength, true, times);
  entry.modified = times.modifiedSet ? times.modified.tv_sec : zip::dosTime(central.dosTime, central.dosDate);

  const unsigned host = central.madeBy >> 8;
  const std::uint32_t external = central.externalAttributes;
  const std::string_view name = central.name;
  const bool slash = name.ends_with('/');
  mode_t mode = 0;
  if (host == kHostUnix || host == kHostMacOsX) {
    mode = external >> 16;
  } else if (host == kHostMsDos && (external & 0x10)) {
    mode = S_IFDIR | 0775;
  }
  if ((mode & S_IFMT) == 0) mode |= slash || (host == kHostMsDos && (external & 0x10)) ? S_IFDIR : S_IFREG;
  if ((mode & 0777) == 0 && host != kHostUnix && host != kHostMacOsX)
    mode |= S_ISDIR(mode) ? 0775 : 0664;
  const std::string described = entryName(name);
  switch (mode & S_IFMT) {
    case S_IFDIR: entry.kind = EntryKind::Folder; break;
    // Zip tools record data read from a pipe as a FIFO: it is a file's content.
    case S_IFIFO:
    case S_IFREG: entry.kind = slash ? EntryKind::Folder : EntryKind::File; break;
    case S_IFLNK: entry.kind = EntryKind::Link; break;
    case S_IFCHR:
    case S_IFBLK: throw archive.refusal(described + " is a device file, which is never extracted");
    case S_IFSOCK: throw archive.refusal(described + " is a socket, which is never extracted");
    default: throw archive.refusal(described + " has an unknown file type");
  }
  const std::uint16_t method = central.method;
  // Flag 0: traditional encryption; flag 6: strong encryption; method 99: AES.
  if ((central.flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) != 0 || method == 99)
    throw archive.refusal(described + " is encrypted with " +
                          (method == 99 ? "AES"
                           : (central.flags & zip::kFlagStrongEncryption)
                               ? "PKWARE strong encryption"
                               : "traditional PKWARE encryption (ZipCrypto)") +
                          ", which is not supported");
  if (entry.kind != EntryKind::Folder) {
    const std::size_t slot = methodSlot(method);
    if (slot == kMethodCount) {
      const std::string name = compressionName(method);
      throw archive.refusal(described + " is compressed with " +
                            (name.empty() ? "an unknown method" : name) + " (method " +
                            std::to_string(method) + "), which is not supported");
    }
    entry.method = static_cast<std::uint8_t>(slot);
    // Stored bytes are the data: their count and the CRC decide, whatever size
    // is declared (as bsdtar, Info-ZIP and Python's zipfile read them; writers
    // that saturate or wrap 64-bit sizes leave a declared size that is off).
    if (slot == kStoredSlot) entry.size = entry.compressedSize;
  }
  if (entry.kind == EntryKind::Link) {
    if (entry.size == 0) throw archive.refusal(described + " is a symbolic link without a target");
    if (entry.size > kMaxLinkTarget)
      throw archive.refusal(described + " is a symbolic link whose target is longer than " +
                            std::to_string(kMaxLinkTarget) + " bytes, the most the system allows");
  }
  if (path.empty()) {
    // "./" names the destination itself, whose mode and times stay the caller's.
    if (entry.kind != EntryKind::Folder) throw archive.refusal(described + " has an empty name");
    entry.kind = EntryKind::Skipped;
  }
  if (path == "__MACOSX" || path.starts_with("__MACOSX/")) entry.kind = EntryKind::Skipped;
  entry.permissions = static_cast<std::uint16_t>(mode & 0777);
  if (entry.permissions == 0)  // no Unix modes recorded at all
    entry.permissions = entry.kind == EntryKind::Folder ? 0755 : 0644;
  return entry;
}

// Places the entry `path` in the table: its folders added, its folder and last
// name recorded (a folder entry is itself added too).
void place(IndexedEntry& entry, std::string_view path, FolderTable& table) {
  std::uint32_t folder = 0;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1)
    folder = table.add(folder, path.substr(start, slash - start));
  const std::string_view last = path.substr(start);
  entry.folder = folder;
  entry.name = table.appendName(last);
  if (entry.kind == EntryKind::Folder) table.add(folder, last);
}

// Whether a local header whose stored name differs from the central record's
// still names the same entry: both give the same Unicode path. (Writers store the
// central name's CRC in the local field too, so only the name is compared.)
bool namesTheSame(const zip::CentralRecord& central, const zip::LocalHeader& header,
                  std::uint64_t start, ArchiveWindow& reader, std::uint64_t ahead) {
  if (central.name == central.storedName) return false;
  const unsigned char* extra = reader.bytes(header.extraAt(start), header.extraLength, ahead);
  std::uint32_t crc = 0;
  return extra && zip::unicodePath(extra, header.extraLength, crc) == central.name;
}

// Checks the entry's local header against its central record and returns where
// its bytes end: header, name, extra field and data. A data descriptor after the
// data is not counted: nothing reads it, and writers that flag one but leave it
// out are common enough that peers take their archives. `central` gives the
// name and method to check; without it names go unchecked.
std::uint64_t localEnd(const IndexedEntry& entry, const zip::CentralRecord* central,
                       ArchiveWindow& reader, const Archive& archive, std::string& localName) {
  const std::uint64_t start = entry.localOffset;
  const std::string_view name = central ? central->name : std::string_view();
  // A window serves the headers of the small entries that follow; past a
  // quarter window of data, a read of the header alone costs less.
  const std::uint64_t ahead = entry.compressedSize < kLocalWindow / 4
                                  ? kLocalWindow
                                  : zip::kLocalSize + name.size() + kExtraAllowance;
  const unsigned char* fixed = reader.bytes(start, zip::kLocalSize, ahead);
  zip::LocalHeader header;
  if (!fixed || !zip::readLocalHeader(fixed, header)) {
    const std::string shown = name.empty() ? "at offset " + std::to_string(start) : entryName(name);
    throw archive.refusal("the local header of " + shown + " is damaged");
  }
  const unsigned char* stored = reader.bytes(header.nameAt(start), header.nameLength, ahead);
  if (!stored) throw archive.refusal("the local header of " + entryName(name) + " is damaged");
  localName.assign(reinterpret_cast<const char*>(stored), header.nameLength);
  if (central && localName != central->storedName && !namesTheSame(*central, header, start, reader, ahead))
    throw archive.refusal(entryName(name) + " has a local header that names it " +
                          shownName(localName) +
                          "; such an archive is damaged or made to mislead");
  if (central && header.method != central->method)
    throw archive.refusal(entryName(name) + " has a local header with compression method " +
                          std::to_string(header.method) + " where its central record has " +
                          std::to_string(central->method) + "; such an archive is damaged or made to mislead");
  return header.dataAt(start) + entry.compressedSize;
}

ToolError overlap(const Archive& archive, std::string_view first, std::string_view second) {
  return archive.refusal("the entries " + shownName(first) + " and " + shownName(second) +
                         " share bytes of the archive, which zip tools never write (such an "
                         "archive can unpack to far more than its size)");
}

ToolError beyondData(const Archive& archive, std::string_view name) {
  return archive.refusal(entryName(name) + " reaches into the central directory");
}

// Entries whose headers did not come in the order of their offsets: the same
// check as during the read, over the entries sorted by offset.
void refuseOverlapsOutOfOrder(const ZipIndex& index, const Archive& archive,
                              std::uint64_t directoryOffset) {
  std::vector<std::uint32_t> order(index.entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&index](std::uint32_t a, std::uint32_t b) {
    return index.entries[a].localOffset < index.entries[b].localOffset;
  });
  ArchiveWindow reader(archive, kLocalWindow);
  std::string previous, current;
  std::uint64_t previousEnd = 0;
  for (std::uint32_t i : order) {
    const IndexedEntry& entry = index.entries[i];
    const std::uint64_t end = localEnd(entry, nullptr, reader, archive, current);
    if (entry.localOffset < previousEnd) throw overlap(archive, previous, current);
    if (end > directoryOffset) throw beyondData(archive, current);
    previousEnd = end;
    std::swap(previous, current);
  }
}

// The last entry of a path wins, as if they were written in order; two kinds at
// one path would make the result depend on that order, so they are refused.
void skipOverwritten(ZipIndex& index, const Archive& archive) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < index.entries.size(); ++i)
    if (index.entries[i].kind != EntryKind::Skipped) order.push_back(i);
  auto key = [&index](std::uint32_t i) {
    const IndexedEntry& entry = index.entries[i];
    return std::pair(entry.folder, std::string_view(index.nameOf(entry)));
  };
  // Archive order among equal paths; std::sort needs no buffer beside the list.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::pair(key(a), a) < std::pair(key(b), b);
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (key(order[k - 1]) != key(order[k])) continue;
    IndexedEntry& earlier = index.entries[order[k - 1]];
    const IndexedEntry& later = index.entries[order[k]];
    if (earlier.kind != later.kind)
      throw archive.refusal("the entries " + quotedName(index.pathOf(earlier)) + " and " +
                            quotedName(index.pathOf(later)) + " name one path as " +
                            kindName(earlier.kind) + " and as " + kindName(later.kind));
    earlier.kind = EntryKind::Skipped;
  }
}

// Nothing may lie beneath a file or a link of the archive: a file or link whose
// path is also a folder's has something beneath it.
void refuseEntriesBeneathFilesAndLinks(const ZipIndex& index, const Archive& archive) {
  auto beneath = [&index](const IndexedEntry& entry, std::uint32_t folder) {
    for (std::uint32_t f = entry.folder; f != 0; f = index.folders[f].parent)
      if (f == folder) return true;
    return false;
  };
  for (const IndexedEntry& entry : index.entries) {
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Link) continue;
    const std::uint32_t folder = index.folders.find(entry.folder, index.nameOf(entry));
    if (folder == FolderTable::kNone) continue;
    // Name the first entry beneath it, in archive order.
    const std::string path = index.pathOf(entry);
    for (const IndexedEntry& other : index.entries) {
      if (other.kind == EntryKind::Skipped || !beneath(other, folder)) continue;
      const std::string otherPath = index.pathOf(other);
      if (entry.kind == EntryKind::Link)
        throw archive.refusal(entryName(otherPath) + " passes through the symbolic link " +
                              quotedName(path));
      throw archive.refusal(entryName(otherPath) + " lies beneath the file " + quotedName(path));
    }
  }
}

// The folders without subfolders in depth-first order.
std::vector<std::uint32_t> leavesDepthFirst(const ZipIndex& index) {
  const std::size_t count = index.folders.size();
  // Children of each folder, listed side by side: those of folder f are
  // children[first[f] .. first[f + 1]).
  std::vector<std::uint32_t> first(count + 1, 0), children(count > 0 ? count - 1 : 0);
  for (std::uint32_t f = 1; f < count; ++f) ++first[index.folders[f].parent + 1];
  for (std::size_t f = 0; f < count; ++f) first[f + 1] += first[f];
  {
    std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
    for (std::uint32_t f = 1; f < count; ++f) children[filled[index.folders[f].parent]++] = f;
  }
  std::vector<std::uint32_t> leaves, stack{0};
  while (!stack.empty()) {
    const std::uint32_t f = stack.back();
    stack.pop_back();
    if (first[f] == first[f + 1]) {
      if (f != 0) leaves.push_back(f);
      continue;
    }
    for (std::uint32_t k = first[f + 1]; k-- > first[f];) stack.push_back(children[k]);
  }
  return leaves;
}

}  // namespace

std::string ZipIndex::pathOf(const IndexedEntry& entry) const {
  std::string path = folderPath(entry.folder);
  if (!path.empty()) path += '/';
  return path += nameOf(entry);
}

ZipIndex readZipIndex(const Archive& archive) {
  ZipIndex index;
  index.archiveSize = archive.size;
  const zip::EndRecords records = zip::findEndRecords(archive);
  index.stubBytes = records.stubBytes;

  // Room for every record the directory can hold, so the lists are never copied
  // as they grow; pages are only taken as entries fill them. A record's names
  // take at most its name's length and one NUL.
  index.entries.reserve(static_cast<std::size_t>(records.directorySize / zip::kCentralSize));
  index.folders.reserveNames(static_cast<std::size_t>(records.directorySize));
  FolderTable& table = index.folders;
  DirectoryReader reader(archive, records);
  ArchiveWindow locals(archive, kLocalWindow);
  // While local headers come in the order of their offsets, each entry's bytes
  // must start where the previous entry's end or later.
  bool inOrder = true;
  std::uint64_t previousStart = 0, previousEnd = 0;
  std::string previousName, localName;
  while (!reader.atEnd()) {
    const unsigned char* fixed = reader.peek(zip::kCentralSize);
    if (!fixed || le32(fixed) != zip::kCentralSignature)
      throw archive.unreadable("a damaged central directory");
    const unsigned char* whole = reader.peek(zip::centralRecordLength(fixed));
    if (!whole) throw archive.unreadable("a damaged central directory");
    zip::CentralRecord central = zip::readCentralRecord(whole);
    reader.skip(central.length);
    const std::string path = normalPath(central.name, archive);
    IndexedEntry entry = readEntry(central, path, archive);
    // The stub's bytes lie before the directory too, so this never overflows.
    const std::uint64_t dataEnd = records.directoryOffset - records.stubBytes;
    if (entry.localOffset >= dataEnd || entry.compressedSize > dataEnd - entry.localOffset)
      throw archive.unreadable(entryName(central.name) + " lies outside the archive's data");
    entry.localOffset += records.stubBytes;
    if (index.entries.size() >= std::numeric_limits<std::uint32_t>::max())
      throw archive.refusal("it holds more entries than can be extracted");

    const std::uint64_t end = localEnd(entry, &central, locals, archive, localName);
    if (end > records.directoryOffset) throw beyondData(archive, central.name);
    if (entry.localOffset < previousStart) inOrder = false;
    if (inOrder && entry.localOffset < previousEnd) throw overlap(archive, previousName, central.name);
    previousStart = entry.localOffset;
    previousEnd = end;
    previousName.assign(central.name);

    if (entry.kind != EntryKind::Skipped) place(entry, path, table);
    index.entries.push_back(entry);
  }
  if (!inOrder) refuseOverlapsOutOfOrder(index, archive, records.directoryOffset);
  skipOverwritten(index, archive);
  refuseEntriesBeneathFilesAndLinks(index, archive);

  for (std::uint32_t i = 0; i < index.entries.size(); ++i) {
    switch (index.entries[i].kind) {
      case EntryKind::Folder: index.finishedFolders.push_back(i); break;
      case EntryKind::File: break;
      case EntryKind::Link: index.links.push_back(i); break;
      case EntryKind::Skipped: break;
    }
  }
  index.foldersToMake = leavesDepthFirst(index);
  return index;
}

}  // namespace ditto
