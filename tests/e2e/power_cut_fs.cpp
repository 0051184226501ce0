// power-cut-fs: a small in-memory file system (FUSE) for tests, which keeps apart
// what a program has flushed and what it has only written, and can lose the latter
// the way a power cut does.
//
//   power-cut-fs [--no-exchange] MOUNTPOINT [FUSE options]
//
// Two states are kept. The live one is what programs see. The durable one is what
// a disk would hold after a power cut, and changes only when a program asks for a
// flush, with the least that a POSIX file system promises:
//   - fsync/fdatasync of a file makes its data, mode and times durable;
//   - fsync of a folder makes its entries durable as they are now (so a rename is
//     durable once the folders it touched are flushed). An entry made durable for
//     an item whose own content never was gets that item's skeleton: a file with
//     no data, a folder with no entries (a link keeps its target, written with it).
//
// The hidden file /.power-cut (in no listing) steers it; write one command:
//   "cut N"    the N-th step from now (a step: every call that changes the file
//              system or flushes) fails, and so does every call after it
//   "cut N metadata"  the same, and the cut finds every name, mode and time as the
//              last step left them, but file data only as last flushed: a journal
//              that committed the metadata while the data was still in memory
//              (where empty files after a crash come from)
//   "reboot"   the live state becomes the durable one; steps count from 0 again
//   "sync"     everything live becomes durable (an orderly shutdown)
//   "save"     remembers the durable state; "restore" makes it live and durable
// and read it for "steps N cut 0|1".
// With --no-exchange, renames that exchange two names are refused (EINVAL), as on
// file systems that cannot do them.
// Runs single-threaded; nothing is cached by the kernel, so every call reaches it.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Ino = std::uint64_t;

constexpr const char* kControl = "/.power-cut";
constexpr Ino kRoot = 1;

struct Node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string data;                               // a file's content, a link's target
  std::map<std::string, Ino> entries;      // a folder's
};
using State = std::map<Ino, Node>;

struct FileSystem {
  State live, durable, saved;
  Ino nextIno = kRoot + 1;
  long steps = 0;
  std::optional<long> cutAt;
  bool cut = false;
  bool keepMetadata = false;
  bool exchange = true;
} fs;

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Makes all metadata durable as it is now; file data stays as last flushed.
void commitMetadata() {
  for (const auto& [ino, node] : fs.live) {
    Node kept = node;
    if (S_ISREG(node.mode)) {
      auto flushed = fs.durable.find(ino);
      kept.data = flushed == fs.durable.end() ? std::string() : flushed->second.data;
    }
    fs.durable[ino] = std::move(kept);
  }
}

// Counts one step; false (the call then fails with EIO) once the power is cut.
bool step() {
  if (fs.cut) return false;
  ++fs.steps;
  if (fs.cutAt && fs.steps >= *fs.cutAt) {
    fs.cut = true;
    if (fs.keepMetadata) commitMetadata();
    return false;
  }
  return true;
}

// The inode at `path` in the live state, if any.
std::optional<Ino> find(const char* path) {
  if (!path) return std::nullopt;  // an item removed while open
  Ino ino = kRoot;
  std::string rest = path;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at == rest.size()) break;
    std::size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const Node& folder = fs.live.at(ino);
    auto it = folder.entries.find(rest.substr(at, end - at));
    if (!S_ISDIR(folder.mode) || it == folder.entries.end()) return std::nullopt;
    ino = it->second;
    at = end;
  }
  return ino;
}

// Splits `path` into its folder's inode and its last name; nullopt when the
// folder does not exist.
std::optional<std::pair<Ino, std::string>> parentOf(const char* path) {
  std::string text = path;
  const std::size_t slash = text.find_last_of('/');
  auto parent = find(text.substr(0, slash).c_str());
  if (!parent || !S_ISDIR(fs.live.at(*parent).mode)) return std::nullopt;
  return std::make_pair(*parent, text.substr(slash + 1));
}

std::string controlText() {
  return "steps " + std::to_string(fs.steps) + " cut " + (fs.cut ? "1" : "0") + "\n";
}

void fill(Ino ino, const Node& node, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_mode = node.mode;
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_size = static_cast<off_t>(S_ISDIR(node.mode) ? 0 : node.data.size());
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_blksize = 4096;
  st->st_atim = node.atime;
  st->st_mtim = node.mtime;
  st->st_ctim = node.ctime;
  nlink_t links = S_ISDIR(node.mode) ? 2 : 0;
  for (const auto& [other, item] : fs.live)
    for (const auto& [name, child] : item.entries)
      if (child == ino && !S_ISDIR(node.mode)) ++links;
  st->st_nlink = links == 0 ? 1 : links;
}

Node fresh(mode_t mode) {
  Node node;
  node.mode = mode;
  const fuse_context* context = fuse_get_context();
  node.uid = context->uid;
  node.gid = context->gid;
  node.atime = node.mtime = node.ctime = now();
  return node;
}

int add(const char* path, Node node, Ino* made = nullptr) {
  if (!step()) return -EIO;
  auto parent = parentOf(path);
  if (!parent) return -ENOENT;
  Node& folder = fs.live.at(parent->first);
  if (folder.entries.count(parent->second)) return -EEXIST;
  const Ino ino = fs.nextIno++;
  fs.live[ino] = std::move(node);
  folder.entries[parent->second] = ino;
  folder.mtime = folder.ctime = now();
  if (made) *made = ino;
  return 0;
}

// The durable state takes the folder `ino` with its current entries; items it
// names that were never flushed come in as skeletons.
void persistFolder(Ino ino) {
  const Node& folder = fs.live.at(ino);
  fs.durable[ino] = folder;
  for (const auto& [name, child] : folder.entries) {
    if (fs.durable.count(child)) continue;
    Node skeleton = fs.live.at(child);
    if (S_ISREG(skeleton.mode)) skeleton.data.clear();
    skeleton.entries.clear();
    fs.durable[child] = std::move(skeleton);
  }
}

// --- the calls ---------------------------------------------------------------

void* start(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->hard_remove = 1;
  config->use_ino = 1;
  return nullptr;
}

Ino inoOf(const char* path, fuse_file_info* info) {
  if (info && info->fh) return info->fh;
  auto ino = path ? find(path) : std::nullopt;
  return ino ? *ino : 0;
}

int getAttributes(const char* path, struct stat* st, fuse_file_info* info) {
  if (path && std::strcmp(path, kControl) == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(controlText().size());
    return 0;
  }
  if (fs.cut) return -EIO;
  const Ino ino = inoOf(path, info);
  if (!ino || !fs.live.count(ino)) return -ENOENT;
  fill(ino, fs.live.at(ino), st);
  return 0;
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (fs.cut) return -EIO;
  auto ino = find(path);
  if (!ino) return -ENOENT;
  const Node& folder = fs.live.at(*ino);
  if (!S_ISDIR(folder.mode)) return -ENOTDIR;
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, child] : folder.entries)
    filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int makeFolder(const char* path, mode_t mode) { return add(path, fresh(S_IFDIR | (mode & 07777))); }

int makeLink(const char* target, const char* path) {
  Node node = fresh(S_IFLNK | 0777);
  node.data = target;
  return add(path, std::move(node));
}

int readLink(const char* path, char* buffer, size_t size) {
  if (fs.cut) return -EIO;
  auto ino = find(path);
  if (!ino) return -ENOENT;
  const Node& node = fs.live.at(*ino);
  if (!S_ISLNK(node.mode)) return -EINVAL;
  const std::size_t n = std::min(size - 1, node.data.size());
  std::memcpy(buffer, node.data.data(), n);
  buffer[n] = '\0';
  return 0;
}

int hardLink(const char* from, const char* to) {
  auto ino = find(from);
  if (!ino) return fs.cut ? -EIO : -ENOENT;
  if (!step()) return -EIO;
  auto parent = parentOf(to);
  if (!parent) return -ENOENT;
  Node& folder = fs.live.at(parent->first);
  if (folder.entries.count(parent->second)) return -EEXIST;
  folder.entries[parent->second] = *ino;
  return 0;
}

int createFile(const char* path, mode_t mode, fuse_file_info* info) {
  Ino ino = 0;
  if (auto existing = find(path); existing && !fs.cut) {
    ino = *existing;
    if (info->flags & O_TRUNC) {
      if (!step()) return -EIO;
      fs.live.at(ino).data.clear();
    }
  } else if (int error = add(path, fresh(S_IFREG | (mode & 07777)), &ino)) {
    return error;
  }
  info->fh = ino;
  return 0;
}

int openFile(const char* path, fuse_file_info* info) {
  if (std::strcmp(path, kControl) == 0) {
    info->fh = 0;
    return 0;
  }
  if (fs.cut) return -EIO;
  auto ino = find(path);
  if (!ino) return -ENOENT;
  if (info->flags & O_TRUNC) {
    if (!step()) return -EIO;
    fs.live.at(*ino).data.clear();
  }
  info->fh = *ino;
  return 0;
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  std::string control;
  const std::string* data = nullptr;
  if (path && std::strcmp(path, kControl) == 0) {
    control = controlText();
    data = &control;
  } else {
    if (fs.cut) return -EIO;
    const Ino ino = inoOf(path, info);
    if (!fs.live.count(ino)) return -ENOENT;
    data = &fs.live.at(ino).data;
  }
  if (offset >= static_cast<off_t>(data->size())) return 0;
  const std::size_t n = std::min(size, data->size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, data->data() + offset, n);
  return static_cast<int>(n);
}

void command(const std::string& text) {
  if (text.rfind("cut ", 0) == 0) {
    fs.steps = 0;
    fs.cutAt = std::stol(text.substr(4));
    fs.keepMetadata = text.find("metadata") != std::string::npos;
  } else if (text.rfind("reboot", 0) == 0) {
    fs.live = fs.durable;
    fs.cut = false;
    fs.cutAt.reset();
    fs.steps = 0;
  } else if (text.rfind("sync", 0) == 0) {
    fs.durable = fs.live;
  } else if (text.rfind("save", 0) == 0) {
    fs.saved = fs.durable;
  } else if (text.rfind("restore", 0) == 0) {
    fs.live = fs.durable = fs.saved;
    fs.cut = false;
    fs.cutAt.reset();
    fs.steps = 0;
  }
}

int writeFile(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  if (path && std::strcmp(path, kControl) == 0) {
    command(std::string(buffer, size));
    return static_cast<int>(size);
  }
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  Node& node = fs.live.at(ino);
  const std::size_t end = static_cast<std::size_t>(offset) + size;
  if (node.data.size() < end) node.data.resize(end);
  std::memcpy(node.data.data() + offset, buffer, size);
  node.mtime = node.ctime = now();
  return static_cast<int>(size);
}

int setSize(const char* path, off_t size, fuse_file_info* info) {
  if (path && std::strcmp(path, kControl) == 0) return 0;
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  fs.live.at(ino).data.resize(static_cast<std::size_t>(size));
  return 0;
}

int changeMode(const char* path, mode_t mode, fuse_file_info* info) {
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  Node& node = fs.live.at(ino);
  node.mode = (node.mode & S_IFMT) | (mode & 07777);
  node.ctime = now();
  return 0;
}

int changeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* info) {
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  Node& node = fs.live.at(ino);
  if (uid != static_cast<uid_t>(-1)) node.uid = uid;
  if (gid != static_cast<gid_t>(-1)) node.gid = gid;
  return 0;
}

int setTimes(const char* path, const timespec times[2], fuse_file_info* info) {
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  Node& node = fs.live.at(ino);
  const timespec current = now();
  auto pick = [&](const timespec& given, timespec& into) {
    if (given.tv_nsec == UTIME_NOW) into = current;
    else if (given.tv_nsec != UTIME_OMIT) into = given;
  };
  pick(times[0], node.atime);
  pick(times[1], node.mtime);
  return 0;
}

int removeItem(const char* path, bool folder) {
  if (!step()) return -EIO;
  auto parent = parentOf(path);
  if (!parent) return -ENOENT;
  Node& from = fs.live.at(parent->first);
  auto it = from.entries.find(parent->second);
  if (it == from.entries.end()) return -ENOENT;
  const Node& node = fs.live.at(it->second);
  if (folder != S_ISDIR(node.mode)) return folder ? -ENOTDIR : -EISDIR;
  if (folder && !node.entries.empty()) return -ENOTEMPTY;
  from.entries.erase(it);
  from.mtime = from.ctime = now();
  return 0;
}
int removeFile(const char* path) { return removeItem(path, false); }
int removeFolder(const char* path) { return removeItem(path, true); }

int renameItem(const char* from, const char* to, unsigned int flags) {
  if (!step()) return -EIO;
  auto source = parentOf(from);
  auto target = parentOf(to);
  if (!source || !target) return -ENOENT;
  Node& sourceFolder = fs.live.at(source->first);
  Node& targetFolder = fs.live.at(target->first);
  auto moving = sourceFolder.entries.find(source->second);
  if (moving == sourceFolder.entries.end()) return -ENOENT;
  const Ino ino = moving->second;
  auto there = targetFolder.entries.find(target->second);
  if (flags & RENAME_EXCHANGE) {
    if (!fs.exchange) return -EINVAL;
    if (there == targetFolder.entries.end()) return -ENOENT;
    std::swap(moving->second, there->second);
    return 0;
  }
  if (there != targetFolder.entries.end()) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (there->second == ino) return 0;
    const Node& replaced = fs.live.at(there->second);
    if (S_ISDIR(replaced.mode) && !S_ISDIR(fs.live.at(ino).mode)) return -EISDIR;
    if (!S_ISDIR(replaced.mode) && S_ISDIR(fs.live.at(ino).mode)) return -ENOTDIR;
    if (S_ISDIR(replaced.mode) && !replaced.entries.empty()) return -ENOTEMPTY;
  }
  sourceFolder.entries.erase(moving);
  targetFolder.entries[target->second] = ino;
  sourceFolder.mtime = targetFolder.mtime = now();
  return 0;
}

int flushFile(const char* path, int, fuse_file_info* info) {
  const Ino ino = inoOf(path, info);
  if (!step()) return -EIO;
  if (!fs.live.count(ino)) return -ENOENT;
  Node node = fs.live.at(ino);
  if (S_ISDIR(node.mode)) {
    persistFolder(ino);
  } else {
    fs.durable[ino] = std::move(node);
  }
  return 0;
}

int flushFolder(const char* path, int, fuse_file_info*) {
  if (!step()) return -EIO;
  auto ino = path ? find(path) : std::nullopt;
  if (!ino) return -ENOENT;
  persistFolder(*ino);
  return 0;
}

int fileSystemStatus(const char*, struct statvfs* status) {
  std::memset(status, 0, sizeof *status);
  status->f_bsize = status->f_frsize = 4096;
  status->f_blocks = status->f_bfree = status->f_bavail = 1 << 24;  // 64 GiB
  status->f_files = status->f_ffree = status->f_favail = 1 << 20;
  status->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-exchange") == 0) fs.exchange = false;
    else args.push_back(argv[i]);
  }
  args.push_back(const_cast<char*>("-s"));  // one thread: the calls never interleave
  args.push_back(const_cast<char*>("-f"));

  Node root;
  root.mode = S_IFDIR | 0755;
  root.atime = root.mtime = root.ctime = now();
  fs.live[kRoot] = root;
  fs.durable = fs.saved = fs.live;

  fuse_operations operations{};
  operations.init = start;
  operations.getattr = getAttributes;
  operations.readdir = readFolder;
  operations.mkdir = makeFolder;
  operations.symlink = makeLink;
  operations.readlink = readLink;
  operations.link = hardLink;
  operations.create = createFile;
  operations.open = openFile;
  operations.read = readFile;
  operations.write = writeFile;
  operations.truncate = setSize;
  operations.chmod = changeMode;
  operations.chown = changeOwner;
  operations.utimens = setTimes;
  operations.unlink = removeFile;
  operations.rmdir = removeFolder;
  operations.rename = renameItem;
  operations.fsync = flushFile;
  operations.fsyncdir = flushFolder;
  operations.statfs = fileSystemStatus;
  return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
