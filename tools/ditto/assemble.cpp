#include "assemble.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "destination.h"
#include "entry_reader.h"
#include "extract.h"
#include "finish_folders.h"
#include "metadata.h"
#include "tool_error.h"
#include "unique_fd.h"
#include "worker_pool.h"
#include "zip_format.h"
#include "zip_index.h"

namespace ditto {
namespace {

// The most a plan may hold: far more than the lines of the largest apps' archives.
constexpr std::uintmax_t kMaxPlan = 256ull << 20;

enum class Source { Reuse, Fetch };

struct PlanEntry {
  EntryKind kind = EntryKind::File;
  mode_t mode = 0;
  std::uint64_t size = 0, offset = 0, length = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::string sha256;
  Source source = Source::Fetch;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
  std::string name;  // the entry's name in the archive
  std::string path;  // its path inside the new copy; "" for the app's folder
};

ToolError badPlan(const std::string& plan, const std::string& why) {
  return ToolError("can't assemble from the plan " + plan + ": " + why);
}

bool isSafeRelative(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxName) return false;
    start = end + 1;
  }
  return path.size() <= kMaxPath;
}

/// A field of digits only, all of it the number: no sign, no space, no overflow.
template <typename Number>
bool readNumber(const std::string& field, int base, Number& value) {
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value, base);
  return !field.empty() && field.front() != '-' && field.front() != '+' && error == std::errc() && stop == end;
}

std::vector<PlanEntry> readPlan(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(file, error);
  if (error) throw ToolError("can't read the plan " + name + ": " + error.message());
  if (length > kMaxPlan) throw badPlan(name, "it is larger than 256 MiB");
  std::ifstream in(file, std::ios::binary);
  std::string line, app;
  if (!std::getline(in, app) || !isSafeRelative(app) || app.empty() || app.find('/') != std::string::npos)
    throw badPlan(name, "its first line names no app");
  std::vector<PlanEntry> entries;
  std::unordered_set<std::string> paths;
  std::size_t number = 1;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; fields.size() < 11 && std::getline(split, field, '\t');) fields.push_back(field);
    std::string rest;
    std::getline(split, rest, '\0');
    const std::string where = "line " + std::to_string(number);
    PlanEntry entry;
    for (std::size_t at = 0; at < rest.size(); ++at) {
      if (rest[at] != '\\') entry.name += rest[at];
      else if (at + 1 < rest.size() && rest[at + 1] == 'n') entry.name += '\n', ++at;
      else throw badPlan(name, where + " has a backslash in its name");
    }
    if (fields.size() != 11 || entry.name.empty()) throw badPlan(name, where + " is not an entry");
    if (fields[0] == "file") entry.kind = EntryKind::File;
    else if (fields[0] == "folder") entry.kind = EntryKind::Folder;
    else if (fields[0] == "link") entry.kind = EntryKind::Link;
    else throw badPlan(name, where + " names no kind");
    if (!readNumber(fields[1], 8, entry.mode) || entry.mode > 0777 || !readNumber(fields[2], 10, entry.size) ||
        !readNumber(fields[4], 16, entry.crc) || !readNumber(fields[5], 10, entry.method) ||
        !readNumber(fields[6], 10, entry.offset) || !readNumber(fields[7], 10, entry.length) ||
        !readNumber(fields[9], 10, entry.inode) || !readNumber(fields[10], 10, entry.changed))
      throw badPlan(name, where + " has a malformed number");
    entry.sha256 = fields[3];
    if (entry.kind != EntryKind::Folder && entry.sha256.size() != 64)
      throw badPlan(name, where + " has no SHA-256");
    if (fields[8] == "reuse") entry.source = Source::Reuse;
    else if (fields[8] != "fetch") throw badPlan(name, where + " names no source");
    if (entry.kind == EntryKind::Folder) entry.source = Source::Reuse;  // made, never read
    if (entry.name == app) entry.path.clear();
    else if (entry.name.starts_with(app + "/")) entry.path = entry.name.substr(app.size() + 1);
    else throw badPlan(name, "the entry " + quotedName(entry.name) + " lies outside the app");
    if (!isSafeRelative(entry.path)) throw badPlan(name, "the entry " + quotedName(entry.name) + " is unsafe");
    if (entry.path.empty() && entry.kind != EntryKind::Folder)
      throw badPlan(name, "the app " + quotedName(entry.name) + " is no folder");
    if (!paths.insert(entry.path).second)
      throw badPlan(name, "the entry " + quotedName(entry.name) + " comes twice");
    entries.push_back(std::move(entry));
  }
  if (in.bad()) throw ToolError("can't read the plan " + name);
  return entries;
}

std::string hexOf(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

/// SHA-256 over pieces fed in order.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw ToolError("can't set up SHA-256");
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    return hexOf(digest, size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

/// Where a fetched entry's data lies and how long it is, from its local header,
/// read only inside the entry's own range of the partial archive.
IndexedEntry locateFetched(const Archive& archive, const PlanEntry& entry) {
  auto refuse = [&](const std::string& why) {
    return archive.refusal("the fetched entry " + quotedName(entry.name) + " " + why);
  };
  const std::uint64_t end = entry.offset + entry.length;
  if (entry.length < zip::kLocalSize || end < entry.offset || end > archive.size)
    throw refuse("lies outside the archive");
  const std::size_t slot = methodSlot(entry.method);
  if (slot == kMethodCount) throw refuse("has a compression method without a decoder");
  unsigned char fixed[zip::kLocalSize];
  zip::LocalHeader header;
  if (!archive.readAt(fixed, sizeof fixed, entry.offset) || !zip::readLocalHeader(fixed, header))
    throw refuse("has no local header where its range starts");
  const std::uint64_t dataStart = entry.offset + zip::kLocalSize + header.nameLength + header.extraLength;
  if (dataStart > end) throw refuse("has a local header longer than its range");
  std::string name(header.nameLength, '\0');
  if (!archive.readAt(name.data(), name.size(), entry.offset + zip::kLocalSize) || name != entry.name)
    throw refuse("has another name in its local header");
  if (header.method != entry.method) throw refuse("has another method in its local header");
  if (header.flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) throw refuse("is encrypted");
  std::uint64_t compressed = end - dataStart;
  if (header.flags & zip::kFlagDescriptor) {
    // The descriptor ends the range: with or without its signature, with 32- or
    // 64-bit sizes; the one whose CRC-32 and sizes agree with the entry is it.
    bool found = false;
    for (const std::uint64_t length : {16u, 12u, 24u, 20u}) {
      if (length > end - dataStart) continue;
      unsigned char d[24];
      if (!archive.readAt(d, length, end - length)) continue;
      const bool signed_ = length == 16 || length == 24;
      if (signed_ != (le32(d) == zip::kDescriptorSignature)) continue;
      const unsigned char* fields = d + (signed_ ? 4 : 0);
      const bool wide = length >= 20;
      const std::uint64_t size = wide ? le64(fields + 12) : le32(fields + 8);
      const std::uint64_t packed = wide ? le64(fields + 4) : le32(fields + 4);
      if (le32(fields) == entry.crc && size == entry.size && packed == end - dataStart - length) {
        compressed = packed;
        found = true;
        break;
      }
    }
    if (!found) throw refuse("has no data descriptor that fits it at the end of its range");
  } else {
    const std::uint32_t declared = le32(fixed + 18), declaredSize = le32(fixed + 22);
    if (declared != 0xffffffff && declared != compressed)
      throw refuse("has another compressed size in its local header than its range holds");
    if (declaredSize != 0xffffffff && declaredSize != entry.size)
      throw refuse("has another size in its local header than the manifest");
    if (le32(fixed + 14) != entry.crc) throw refuse("has another CRC-32 in its local header than the manifest");
  }
  IndexedEntry indexed;
  indexed.localOffset = entry.offset;
  indexed.compressedSize = compressed;
  indexed.size = entry.size;
  indexed.crc = entry.crc;
  indexed.permissions = static_cast<std::uint16_t>(entry.mode);
  indexed.method = static_cast<std::uint8_t>(slot);
  indexed.kind = entry.kind;
  return indexed;
}

/// The installed copy, read one name at a time without following links; the
/// folder last opened stays open, as entries come folder by folder.
class InstalledCopy {
 public:
  explicit InstalledCopy(const std::filesystem::path& path) : name_(path.string()) {
    root_ = UniqueFd(::open(name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_) throw systemError("open the installed copy", name_, errno);
  }
  /// The folder `relative` of the copy, for *at() calls; valid until the next call.
  int folder(const std::string& relative) {
    if (relative == lastPath_ && (last_ || relative.empty())) return relative.empty() ? root_.get() : last_.get();
    lastPath_ = relative;
    last_ = UniqueFd();
    if (relative.empty()) return root_.get();
    UniqueFd at;
    int parent = root_.get();
    for (std::size_t start = 0; start <= relative.size();) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      const std::string name = relative.substr(start, end - start);
      UniqueFd next(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) throw systemError("open the installed folder", describe(relative), errno);
      at = std::move(next);
      parent = at.get();
      start = end + 1;
    }
    last_ = std::move(at);
    return last_.get();
  }
  std::string describe(const std::string& relative) const { return name_ + "/" + relative; }

 private:
  std::string name_;
  UniqueFd root_;
  std::string lastPath_;
  UniqueFd last_;
};

/// How reused files are placed: hard links where they can be made, else clones,
/// else copies. LUMAFEN_DITTO_REUSE ("clone", "copy") starts lower, so that tests
/// and measurements reach each way.
enum class Reuse { Link, Clone, Copy };
Reuse firstReuse() {
  const char* way = std::getenv("LUMAFEN_DITTO_REUSE");
  if (way && std::string_view(way) == "copy") return Reuse::Copy;
  if (way && std::string_view(way) == "clone") return Reuse::Clone;
  return Reuse::Link;
}

void copyBytes(int from, int to, std::uint64_t size, const std::string& path, bool clone) {
  if (clone && ::ioctl(to, FICLONE, from) == 0) return;
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("copy into", path, errno);
    if (n == 0) throw ToolError("can't copy into " + path + ": the installed file ended early");
    done += static_cast<std::uint64_t>(n);
  }
}

class Assembly {
 public:
  Assembly(const Archive& archive, const std::filesystem::path& installed, Destination& destination, mode_t umask)
      : archive_(archive), installed_(installed), destination_(destination), opener_(destination),
        reuse_(firstReuse()), umask_(umask) {}

  void reuseFile(const PlanEntry& entry) {
    auto [parent, name] = splitLast(entry.path);
    const int from = installed_.folder(parent);
    const std::string source = installed_.describe(entry.path);
    struct stat item {};
    if (::fstatat(from, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) throw systemError("read", source, errno);
    // The plan was made from what the installed file was; it must still be that
    // file, unchanged since it was hashed (every write moves its change time).
    const std::int64_t changed = static_cast<std::int64_t>(item.st_ctim.tv_sec) * 1'000'000'000 + item.st_ctim.tv_nsec;
    if (!S_ISREG(item.st_mode) || static_cast<std::uint64_t>(item.st_size) != entry.size ||
        (item.st_mode & 07777) != entry.mode || item.st_ino != entry.inode || changed != entry.changed)
      throw ToolError("can't reuse " + source + ": it changed since the update was planned");
    const int to = opener_.open(parent, true);
    // A link shares the file with whoever else can reach it: only a file whose one
    // name is the installed copy's and that is this user's own, as an unpacking
    // would make it, is linked; any other is copied, so that no other name or owner
    // can change the new copy later.
    const bool linkable = item.st_nlink == 1 && item.st_uid == ::geteuid();
    if (reuse_ == Reuse::Link && linkable) {
      if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) {
        opener_.noteCreatedIn(parent, name);
        return;
      }
      if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP && errno != EACCES &&
          errno != ENOSYS)
        throw systemError("link", destination_.describe(entry.path), errno);
      reuse_ = Reuse::Clone;  // this file system makes no links: clone or copy the rest
    }
    // Without blocking: whatever was put at the name since it was looked at (a
    // FIFO, a device) is opened only to be found not to be the hashed file.
    UniqueFd input(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!input) throw systemError("read", source, errno);
    // Copied from the file that was hashed, and not written while it was copied.
    auto unchanged = [&] {
      struct stat now {};
      if (::fstat(input.get(), &now) != 0) throw systemError("read", source, errno);
      if (now.st_ino != item.st_ino || now.st_dev != item.st_dev || now.st_size != item.st_size ||
          now.st_ctim.tv_sec != item.st_ctim.tv_sec || now.st_ctim.tv_nsec != item.st_ctim.tv_nsec)
        throw ToolError("can't reuse " + source + ": it changed since the update was planned");
    };
    unchanged();
    const std::string path = destination_.describe(entry.path);
    UniqueFd output = createFile(opener_, parent, name.c_str(), entry.mode);
    copyBytes(input.get(), output.get(), entry.size, path, reuse_ != Reuse::Copy);
    unchanged();
    setModeAndTimes(output.get(), entry.mode, Times{item.st_atim, item.st_mtim}, path);
    if (int err = output.close()) throw systemError("write", path, err);
  }

  void reuseLink(const PlanEntry& entry) {
    auto [parent, name] = splitLast(entry.path);
    const int from = installed_.folder(parent);
    const std::string source = installed_.describe(entry.path);
    char target[kMaxLinkTarget + 1];
    const ssize_t n = ::readlinkat(from, name.c_str(), target, sizeof target);
    if (n < 0) throw systemError("read the link", source, errno);
    struct stat item {};
    if (::fstatat(from, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) throw systemError("read", source, errno);
    const std::string text(target, static_cast<std::size_t>(n));
    Sha256 hash;
    hash.update(text.data(), text.size());
    if (text.size() != entry.size || hash.finish() != entry.sha256)
      throw ToolError("can't reuse " + source + ": it changed since the update was planned");
    createLink(destination_, opener_, entry.path, text, Times{item.st_atim, item.st_mtim});
  }

  void fetch(const PlanEntry& entry, const IndexedEntry& indexed, EntryReader& reader, const ZipIndex& index) {
    const Times times = reader.open(indexed);
    Sha256 hash;
    const std::string path = destination_.describe(entry.path);
    if (entry.kind == EntryKind::Link) {
      const std::string target = reader.readAll();
      hash.update(target.data(), target.size());
      checkDigest(hash, entry, index, indexed);
      if (target.find('\0') != std::string::npos)
        throw archive_.refusal("the entry " + quotedName(entry.name) + " is a symbolic link with a NUL in its target");
      createLink(destination_, opener_, entry.path, target, times);
      return;
    }
    auto [parent, name] = splitLast(entry.path);
    UniqueFd fd = createFile(opener_, parent, name.c_str(), entry.mode);
    reader.writeTo(fd.get(), path, [&](const unsigned char* data, std::size_t size) { hash.update(data, size); });
    checkDigest(hash, entry, index, indexed);
    if ((entry.mode & umask_) != 0) setModeAndTimes(fd.get(), entry.mode, times, path);
    else if (::futimens(fd.get(), times.data()) != 0) throw systemError("set the time of", path, errno);
    if (int err = fd.close()) throw systemError("write", path, err);
  }

  FolderOpener& opener() { return opener_; }

 private:
  void checkDigest(Sha256& hash, const PlanEntry& entry, const ZipIndex& index, const IndexedEntry& indexed) {
    if (hash.finish() != entry.sha256)
      throw archive_.refusal("the entry " + quotedName(index.pathOf(indexed)) + " fails its SHA-256 check");
  }

  const Archive& archive_;
  InstalledCopy installed_;
  Destination& destination_;
  FolderOpener opener_;
  Reuse reuse_;
  mode_t umask_;
};

}  // namespace

void assembleCopy(const std::filesystem::path& planFile, const std::filesystem::path& archivePath,
                  const std::filesystem::path& installed, const std::filesystem::path& folder, unsigned jobs) {
  const unsigned mostWorkers = std::clamp(jobs, 1u, kMostWorkers);
  const std::vector<PlanEntry> plan = readPlan(planFile);
  const Archive archive = Archive::open(archivePath.string());
  // Every fetched entry is located before the first write; an index of them
  // alone serves the reader (each named by its whole path, for messages).
  ZipIndex index;
  index.archiveSize = archive.size;
  std::vector<IndexedEntry> fetched(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& entry = plan[i];
    if (entry.kind == EntryKind::Folder || entry.source == Source::Reuse) continue;
    fetched[i] = locateFetched(archive, entry);
    fetched[i].name = index.folders.appendName(entry.path);
  }
  std::error_code error;
  if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found)
    throw ToolError("can't assemble into " + folder.string() + ": something is there already");

  Destination destination(folder);
  const mode_t umask = currentUmask();
  Assembly assembly(archive, installed, destination, umask);
  EntryReader reader(archive, index);
  // Every folder first, the files' own folders too, so that the workers only add
  // files; the files then in batches of one folder each (the pool's batch policy).
  // Each folder is made by this run, with mode 0755 less the umask: only another
  // mode is set afterwards.
  std::vector<FolderToFinish> folders;
  // Each folder once, with every folder above it, by depth: a level's folders all
  // have their parents already, so no two workers ever make the same one.
  std::vector<std::vector<std::string_view>> toMake;
  std::unordered_set<std::string_view> named;
  auto make = [&toMake, &named](const std::string& path) {
    for (std::size_t end = path.size(), d = depth(path); d > 0; end = path.rfind('/', end - 1), --d) {
      const std::string_view folder(path.data(), end);
      if (!named.insert(folder).second) break;  // and so are the ones above it
      if (toMake.size() <= d) toMake.resize(d + 1);
      toMake[d].push_back(folder);
      if (end == std::string::npos || d == 1) break;
    }
  };
  std::vector<std::string> parents(plan.size());
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end) of plan
  helper::BatchSize size;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& entry = plan[i];
    if (entry.kind == EntryKind::Folder) {
      make(entry.path);
      if ((entry.mode & 07777) != (0755 & ~umask))
        folders.push_back({entry.path, entry.mode, Times{timespec{0, UTIME_OMIT}, timespec{0, UTIME_OMIT}}, {}});
      continue;
    }
    if (entry.kind != EntryKind::File) continue;
    parents[i] = splitLast(entry.path).first;
    const bool sameFolder = !batches.empty() && parents[batches.back().first] == parents[i];
    if (!sameFolder) make(parents[i]);
    if (batches.empty() || size.full() || !sameFolder || batches.back().second != i) {
      batches.push_back({i, i});
      size = {};
    }
    size.add(entry.source == Source::Reuse ? 0 : entry.size);
    batches.back().second = i + 1;
  }
  // A level's folders by several workers at once, the shallower levels first.
  for (std::vector<std::string_view>& level : toMake) {
    if (level.empty()) continue;
    helper::WorkQueue<std::string_view> making;
    making.add(level);
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(mostWorkers, level.size()));
    making.run(workers, [&](helper::WorkQueue<std::string_view>::Taker& taker) {
      FolderOpener opener(destination);
      for (std::string_view path; taker.next(path);) opener.open(std::string(path), true);
    });
  }
  helper::WorkQueue<std::pair<std::size_t, std::size_t>> queue;
  queue.add(batches);
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(mostWorkers, std::max<std::size_t>(1, batches.size())));
  queue.run(workers, [&](helper::WorkQueue<std::pair<std::size_t, std::size_t>>::Taker& taker) {
    Assembly own(archive, installed, destination, umask);
    EntryReader ownReader(archive, index);
    for (std::pair<std::size_t, std::size_t> batch; taker.next(batch);) {
      for (std::size_t i = batch.first; i < batch.second && !taker.stopped(); ++i) {
        const PlanEntry& entry = plan[i];
        if (entry.source == Source::Reuse) {
          own.reuseFile(entry);
        } else {
          ownReader.expectUntil(entry.offset + entry.length);
          own.fetch(entry, fetched[i], ownReader, index);
        }
      }
    }
  });
  // Links last, so that no file of the new copy is ever written through one.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& entry = plan[i];
    if (entry.kind != EntryKind::Link) continue;
    if (entry.source == Source::Reuse) assembly.reuseLink(entry);
    else assembly.fetch(entry, fetched[i], reader, index);
  }
  finishFolders(folders, destination, mostWorkers);
  destination.commit();
}

}  // namespace ditto
