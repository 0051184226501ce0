#include "zip_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "decoders.h"
#include "destination.h"
#include "tool_error.h"

namespace ditto {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kMaxComment = 0xffff;
// Reads of the central directory: large enough for any one record (at most
// 46 + 3 × 65,535 bytes) and for few system calls, small enough to stay cheap.
constexpr std::size_t kDirectoryBuffer = 256 << 10;
// The longest link target written; the system allows no longer path.
constexpr std::uint64_t kMaxLinkTarget = 4096;

constexpr unsigned kHostMsDos = 0, kHostUnix = 3, kHostMacOsX = 19;

class Refusal {
 public:
  explicit Refusal(const std::string& archiveName) : archiveName_(archiveName) {}
  ToolError operator()(const std::string& reason) const {
    return ToolError("can't extract " + archiveName_ + ": " + reason);
  }
  ToolError unreadable(const std::string& why) const {
    return (*this)("it is not a readable zip archive (" + why + ")");
  }

 private:
  const std::string& archiveName_;
};

std::string entryName(std::string_view name) { return "the entry " + quotedName(std::string(name)); }

// Where the central directory lies, from the end records.
struct Directory {
  std::uint64_t offset = 0, size = 0;
};

Directory findDirectory(int fd, std::uint64_t archiveSize, const std::string& archiveName,
                        const Refusal& refuse) {
  if (archiveSize < kEndSize) throw refuse.unreadable("too short to be a zip archive");
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(archiveSize, kEndSize + kMaxComment +
                                                                         kEnd64LocatorSize));
  std::vector<unsigned char> tail(tailSize);
  const std::uint64_t tailStart = archiveSize - tailSize;
  if (!readAt(fd, tail.data(), tailSize, tailStart, archiveName))
    throw refuse.unreadable("it ended while being read");
  // The end record is the last one whose comment reaches exactly to the end.
  std::size_t at = tailSize - kEndSize + 1;
  const unsigned char* end = nullptr;
  while (at-- > 0) {
    const unsigned char* p = tail.data() + at;
    if (le32(p) == kEndSignature && at + kEndSize + le16(p + 20) == tailSize) {
      end = p;
      break;
    }
  }
  if (!end) throw refuse.unreadable("no end of central directory record");
  if (le16(end + 4) != 0 || le16(end + 6) != 0)
    throw refuse("the archive spans several disks, which is not supported");
  Directory directory{le32(end + 16), le32(end + 12)};
  const std::uint64_t endOffset = tailStart + static_cast<std::uint64_t>(end - tail.data());

  // A zip64 archive records the true values in a record of its own.
  const bool wide = directory.offset == 0xffffffff || directory.size == 0xffffffff ||
                    le16(end + 10) == 0xffff;
  if (wide && end - tail.data() >= static_cast<std::ptrdiff_t>(kEnd64LocatorSize) &&
      le32(end - kEnd64LocatorSize) == kEnd64LocatorSignature) {
    const std::uint64_t recordOffset = le64(end - kEnd64LocatorSize + 8);
    unsigned char record[kEnd64Size];
    if (recordOffset > endOffset || endOffset - recordOffset < kEnd64Size ||
        !readAt(fd, record, sizeof record, recordOffset, archiveName) ||
        le32(record) != kEnd64Signature)
      throw refuse.unreadable("a damaged zip64 end record");
    if (le32(record + 16) != 0 || le32(record + 20) != 0)
      throw refuse("the archive spans several disks, which is not supported");
    directory = {le64(record + 48), le64(record + 40)};
  }
  if (directory.offset > endOffset || directory.size > endOffset - directory.offset)
    throw refuse.unreadable("the central directory lies outside the archive");
  return directory;
}

// Reads the central directory front to back, a buffer at a time.
class DirectoryReader {
 public:
  DirectoryReader(int fd, const Directory& directory, const std::string& archiveName)
      : fd_(fd),
        end_(directory.offset + directory.size),
        position_(directory.offset),
        archiveName_(archiveName),
        buffer_(new unsigned char[kDirectoryBuffer]) {}

  bool atEnd() const { return position_ >= end_; }
  std::uint64_t position() const { return position_; }

  /// The next `size` bytes of the directory, or nullptr when it ends first.
  const unsigned char* peek(std::size_t size) {
    if (size > kDirectoryBuffer || size > end_ - position_) return nullptr;
    if (position_ < bufferStart_ || position_ + size > bufferStart_ + bufferLength_) {
      bufferStart_ = position_;
      bufferLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(kDirectoryBuffer, end_ - position_));
      if (!readAt(fd_, buffer_.get(), bufferLength_, bufferStart_, archiveName_)) return nullptr;
    }
    return buffer_.get() + (position_ - bufferStart_);
  }
  void skip(std::size_t size) { position_ += size; }

 private:
  int fd_;
  std::uint64_t end_, position_;
  const std::string& archiveName_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t bufferLength_ = 0;
};

// The entry's place relative to the destination, or the reason it has none.
std::string normalPath(std::string_view name, const Refusal& refuse) {
  if (name.find('\0') != std::string_view::npos)
    throw refuse(entryName(name) + " has a NUL character in its name");
  if (name.starts_with('/')) throw refuse(entryName(name) + " has an absolute path");
  std::string path;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") throw refuse(entryName(name) + " has a \"..\" component");
    if (!part.empty() && part != ".") {
      if (!path.empty()) path += '/';
      path += part;
    }
    start = end + 1;
  }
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

// An MS-DOS date and time, read as local time as the zip tools that wrote it meant.
std::int64_t dosTime(std::uint16_t time, std::uint16_t date) {
  std::tm parts{};
  parts.tm_year = ((date >> 9) & 0x7f) + 80;
  parts.tm_mon = ((date >> 5) & 0x0f) - 1;
  parts.tm_mday = date & 0x1f;
  parts.tm_hour = (time >> 11) & 0x1f;
  parts.tm_min = (time >> 5) & 0x3f;
  parts.tm_sec = (time << 1) & 0x3e;
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&parts));
}

// The zip64 field replaces each 32-bit value that is saturated, in this order.
void readZip64(const unsigned char* extra, std::size_t length, IndexedEntry& entry,
               bool sizeWide, bool compressedWide, bool offsetWide) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::uint16_t tag = le16(extra + at);
    const std::size_t size = le16(extra + at + 2);
    if (at + 4 + size > length) return;
    if (tag == 0x0001) {
      const unsigned char* p = extra + at + 4;
      std::size_t left = size;
      auto take = [&](std::uint64_t& value) {
        if (left < 8) return;
        value = le64(p);
        p += 8;
        left -= 8;
      };
      if (sizeWide) take(entry.size);
      if (compressedWide) take(entry.compressedSize);
      if (offsetWide) take(entry.localOffset);
      return;
    }
    at += 4 + size;
  }
}

// One central directory record read into an entry; `rawName` receives its name.
struct Record {
  IndexedEntry entry;
  std::string_view rawName;
  std::string path;
};

Record readRecord(const unsigned char* p, const Refusal& refuse) {
  Record record;
  IndexedEntry& entry = record.entry;
  const unsigned host = le16(p + 4) >> 8;
  const std::uint16_t flags = le16(p + 8);
  const std::uint16_t method = le16(p + 10);
  entry.crc = le32(p + 16);
  entry.compressedSize = le32(p + 20);
  entry.size = le32(p + 24);
  const std::size_t nameLength = le16(p + 28), extraLength = le16(p + 30);
  const std::uint32_t external = le32(p + 38);
  entry.localOffset = le32(p + 42);
  record.rawName = std::string_view(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
  const unsigned char* extra = p + kCentralSize + nameLength;
  readZip64(extra, extraLength, entry, entry.size == 0xffffffff,
            entry.compressedSize == 0xffffffff, entry.localOffset == 0xffffffff);
  ExtraTimes times;
  readExtraTimes(extra, extraLength, true, times);
  entry.modified = times.modifiedSet ? times.modified.tv_sec : dosTime(le16(p + 12), le16(p + 14));

  const std::string_view name = record.rawName;
  record.path = normalPath(name, refuse);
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
    case S_IFBLK: throw refuse(described + " is a device file, which is never extracted");
    case S_IFSOCK: throw refuse(described + " is a socket, which is never extracted");
    default: throw refuse(described + " has an unknown file type");
  }
  // Flag 0: traditional encryption; flag 6: strong encryption; method 99: AES.
  if ((flags & 0x0041) != 0 || method == 99)
    throw refuse(described + " is encrypted with " +
                 (method == 99        ? "AES"
                  : (flags & 0x0040) ? "PKWARE strong encryption"
                                     : "traditional PKWARE encryption (ZipCrypto)") +
                 ", which is not supported");
  if (entry.kind != EntryKind::Folder) {
    if (!isDecodable(method)) {
      const std::string name = compressionName(method);
      throw refuse(described + " is compressed with " +
                   (name.empty() ? "an unknown method" : name) + " (method " +
                   std::to_string(method) + "), which is not supported");
    }
    entry.compression = static_cast<Compression>(method);
  }
  if (entry.kind == EntryKind::Link) {
    if (entry.size == 0) throw refuse(described + " is a symbolic link without a target");
    if (entry.size > kMaxLinkTarget)
      throw refuse(described + " is a symbolic link whose target is longer than " +
                   std::to_string(kMaxLinkTarget) + " bytes");
  }
  if (record.path.empty()) {
    // "./" names the destination itself, whose mode and times stay the caller's.
    if (entry.kind != EntryKind::Folder) throw refuse(described + " has an empty name");
    entry.kind = EntryKind::Skipped;
  }
  if (record.path == "__MACOSX" || record.path.starts_with("__MACOSX/"))
    entry.kind = EntryKind::Skipped;
  entry.permissions = static_cast<std::uint16_t>(mode & 0777);
  if (entry.permissions == 0)  // no Unix modes recorded at all
    entry.permissions = entry.kind == EntryKind::Folder ? 0755 : 0644;
  return record;
}

// Builds the index's folder table: every folder path once, with its ancestors.
class FolderTable {
 public:
  explicit FolderTable(ZipIndex& index) : index_(index) {
    index_.folders.emplace_back();
    byPath_.emplace(index_.folders.back(), 0);
  }
  /// The index of folder `path`, added with its ancestors when new.
  std::uint32_t add(std::string_view path) {
    if (auto it = byPath_.find(path); it != byPath_.end()) return it->second;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) add(path.substr(0, slash));
    if (index_.folders.size() >= std::numeric_limits<std::uint32_t>::max())
      throw ToolError("too many folders");
    const auto number = static_cast<std::uint32_t>(index_.folders.size());
    index_.folders.emplace_back(path);
    byPath_.emplace(index_.folders.back(), number);
    return number;
  }
  bool contains(std::string_view path) const { return byPath_.contains(path); }

 private:
  ZipIndex& index_;
  std::unordered_map<std::string_view, std::uint32_t> byPath_;
};

// The last entry of a path wins, as if they were written in order; two kinds at
// one path would make the result depend on that order, so they are refused.
void skipOverwritten(ZipIndex& index, const Refusal& refuse) {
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
      throw refuse("the entries " + quotedName(index.pathOf(earlier)) + " and " +
                   quotedName(index.pathOf(later)) + " name one path as " +
                   kindName(earlier.kind) + " and as " + kindName(later.kind));
    earlier.kind = EntryKind::Skipped;
  }
}

// Nothing may lie beneath a file or a link of the archive: a file or link whose
// path is also a folder's has something beneath it.
void refuseEntriesBeneathFilesAndLinks(const ZipIndex& index, const FolderTable& table,
                                       const Refusal& refuse) {
  for (const IndexedEntry& entry : index.entries) {
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Link) continue;
    const std::string path = index.pathOf(entry);
    if (!table.contains(path)) continue;
    // Name the first entry beneath it, in archive order.
    const std::string prefix = path + "/";
    for (const IndexedEntry& other : index.entries) {
      if (other.kind == EntryKind::Skipped) continue;
      const std::string otherPath = index.pathOf(other);
      if (!otherPath.starts_with(prefix)) continue;
      if (entry.kind == EntryKind::Link)
        throw refuse(entryName(otherPath) + " passes through the symbolic link " + quotedName(path));
      throw refuse(entryName(otherPath) + " lies beneath the file " + quotedName(path));
    }
  }
}

}  // namespace

std::string ZipIndex::pathOf(const IndexedEntry& entry) const {
  const std::string& folder = folders[entry.folder];
  return folder.empty() ? std::string(nameOf(entry)) : folder + "/" + nameOf(entry);
}

ZipIndex readZipIndex(int fd, const std::string& archiveName) {
  const Refusal refuse(archiveName);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw systemError("read", archiveName, errno);
  ZipIndex index;
  index.archiveSize = static_cast<std::uint64_t>(status.st_size);
  const Directory directory = findDirectory(fd, index.archiveSize, archiveName, refuse);

  // Room for every record the directory can hold, so the list is never copied
  // as it grows; pages are only taken as entries fill them.
  index.entries.reserve(static_cast<std::size_t>(directory.size / kCentralSize));
  index.names.reserve(static_cast<std::size_t>(directory.size));
  FolderTable table(index);
  DirectoryReader reader(fd, directory, archiveName);
  while (!reader.atEnd()) {
    const unsigned char* fixed = reader.peek(kCentralSize);
    if (!fixed || le32(fixed) != kCentralSignature)
      throw refuse.unreadable("a damaged central directory");
    const std::size_t recordSize = kCentralSize + le16(fixed + 28) + le16(fixed + 30) + le16(fixed + 32);
    const unsigned char* whole = reader.peek(recordSize);
    if (!whole) throw refuse.unreadable("a damaged central directory");
    Record record = readRecord(whole, refuse);
    reader.skip(recordSize);
    IndexedEntry& entry = record.entry;
    if (entry.localOffset >= directory.offset ||
        entry.compressedSize > directory.offset - entry.localOffset)
      throw refuse.unreadable(entryName(record.rawName) + " lies outside the archive's data");
    if (index.entries.size() >= std::numeric_limits<std::uint32_t>::max() ||
        index.names.size() > std::numeric_limits<std::uint32_t>::max() - record.path.size() - 1)
      throw refuse("it holds more entries than can be extracted");
    if (entry.kind != EntryKind::Skipped) {
      const std::size_t slash = record.path.rfind('/');
      const std::string_view path = record.path;
      entry.folder = slash == std::string::npos ? 0 : table.add(path.substr(0, slash));
      const std::string_view last = slash == std::string::npos ? path : path.substr(slash + 1);
      entry.name = static_cast<std::uint32_t>(index.names.size());
      index.names.append(last).push_back('\0');
      if (entry.kind == EntryKind::Folder) table.add(path);
    }
    index.entries.push_back(entry);
  }
  skipOverwritten(index, refuse);
  refuseEntriesBeneathFilesAndLinks(index, table, refuse);

  for (std::uint32_t i = 0; i < index.entries.size(); ++i) {
    switch (index.entries[i].kind) {
      case EntryKind::Folder: index.finishedFolders.push_back(i); break;
      case EntryKind::File: break;
      case EntryKind::Link: index.links.push_back(i); break;
      case EntryKind::Skipped: break;
    }
  }
  for (std::uint32_t i = 1; i < index.folders.size(); ++i) index.foldersToMake.push_back(i);
  std::sort(index.foldersToMake.begin(), index.foldersToMake.end(),
            [&index](std::uint32_t a, std::uint32_t b) {
              const std::string &pa = index.folders[a], &pb = index.folders[b];
              const std::size_t da = depth(pa), db = depth(pb);
              return da != db ? da < db : pa < pb;
            });
  return index;
}

void readExtraTimes(const unsigned char* extra, std::size_t length, bool centralDirectory,
                    ExtraTimes& times) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::uint16_t tag = le16(extra + at);
    const std::size_t size = le16(extra + at + 2);
    if (at + 4 + size > length) return;
    const unsigned char* p = extra + at + 4;
    if (tag == 0x5455 && size >= 1) {  // "UT": Unix times, seconds, UTC
      const unsigned flags = p[0];
      std::size_t offset = 1;
      if ((flags & 1) && offset + 4 <= size) {
        times.modifiedSet = true;
        times.modified = {static_cast<time_t>(le32(p + offset)), 0};
        offset += 4;
      }
      // The central directory's copy holds the modification time alone.
      if (!centralDirectory && (flags & 2) && offset + 4 <= size) {
        times.accessedSet = true;
        times.accessed = {static_cast<time_t>(le32(p + offset)), 0};
      }
    }
    at += 4 + size;
  }
}

bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
            const std::string& archiveName) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", archiveName, errno);
    }
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string quotedName(const std::string& name) {
  std::string text = "\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

}  // namespace ditto
