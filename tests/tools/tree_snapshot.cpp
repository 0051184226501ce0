/*
 * Builds sample trees on disk and reads trees back into maps that can be compared entry by entry.
 * Reading keys each entry by its path beneath the root, so a tree and its copy elsewhere give
 * equal maps. Links are looked at themselves and not followed, both when reading and when setting
 * times. Building goes in a fixed order: content and links, then permissions, then times, and last
 * the read-only folder.
 */
#include "tree_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "support/temp_folder.h"

namespace lumafen::test {
namespace {

std::map<std::string, std::string> userAttributes(const std::filesystem::path& path) {
  std::map<std::string, std::string> result;
  std::vector<char> names(65536);
  ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  // A failed call and an entry without attributes both give an empty map.
  if (size <= 0) return result;
  // The names lie back to back, each ended by a zero byte. For "user.a" and "user.bc" the size is
  // 15 and the offset goes 0, 7, 15.
  for (ssize_t at = 0; at < size;) {
    std::string name = names.data() + at;
    at += static_cast<ssize_t>(name.size()) + 1;
    if (!name.starts_with("user.")) continue;
    std::vector<char> value(65536);
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // The length is passed on because a value may hold zero bytes. An empty value (n is 0) still
    // counts as an attribute.
    if (n >= 0) result[name] = std::string(value.data(), static_cast<std::size_t>(n));
  }
  return result;
}

void setTimes(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // Without the no-follow flag a dangling link would fail here, and an absolute one would change a
  // file outside the tree.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

void link(const std::string& target, const std::filesystem::path& path) {
  std::filesystem::create_symlink(target, path);
}

// Content that differs from file to file and does not compress to nothing.
std::string generatedContent(std::size_t index, std::size_t size) {
  std::string content(size, '\0');
  // The index alone seeds the sequence, so the same index and size give the same bytes on each
  // run. Unsigned arithmetic wraps, which the generator relies on.
  std::uint32_t state = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // Half the bytes random, half text: compresses like real programs do.
    content[i] = (i & 64) ? static_cast<char>(state >> 24) : static_cast<char>('a' + (i % 26));
  }
  return content;
}

}  // namespace

TreeSnapshot snapshotTree(const std::filesystem::path& root, bool wholeSeconds) {
  TreeSnapshot snapshot;
  // By default the iterator lists a link to a folder without entering it, so a link can't cause a
  // loop or pull in outside files.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      throw std::runtime_error("lstat failed for " + it->path().string());
    TreeEntry entry;
    entry.mode = st.st_mode & 07777;
    entry.mtime = st.st_mtim.tv_sec;
    entry.mtimeNanoseconds = wholeSeconds ? 0 : st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.mode = 0;  // meaningless for links on Linux
      entry.linkTarget = std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      // Anything that is not a folder, link or regular file, such as a pipe, keeps the kind '?'
      // and is not opened.
      entry.kind = 'f';
      std::string content = readFile(it->path());
      entry.size = content.size();
      // The standard promises equal hashes only within one run of the program, so compare digests
      // between snapshots of the same run and don't store them.
      entry.digest = std::hash<std::string>{}(content);
    }
    entry.attributes = userAttributes(it->path());
    snapshot[it->path().lexically_relative(root).string()] = std::move(entry);
  }
  return snapshot;
}

// GoogleTest finds this by its name and namespace, and uses it to print entries when a comparison
// fails.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
  *out << entry.kind << " " << mode << " " << entry.mtime << "." << entry.mtimeNanoseconds
       << " size=" << entry.size << " digest=" << entry.digest;
  if (!entry.linkTarget.empty()) *out << " -> " << entry.linkTarget;
  for (const auto& [name, value] : entry.attributes) *out << " " << name << "=" << value;
}

bool userAttributesWork(const std::filesystem::path& folder) {
  const auto probe = folder / ".attribute-probe";
  writeFile(probe, "");
  // Support depends on the file system, so the probe sets a real attribute and judges by the
  // outcome.
  bool works = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return works;
}

void setUserAttribute(const std::filesystem::path& path, const std::string& name,
                      const std::string& value) {
  // Flags of 0 create the attribute or replace its value. Linux allows "user." attributes only on
  // regular files and folders, so a link makes this throw.
  if (::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0)
    throw std::runtime_error("setxattr failed for " + path.string() + ": " + std::strerror(errno));
}

void makeSampleTree(const std::filesystem::path& root, std::size_t extraFiles) {
  namespace fs = std::filesystem;
  const fs::path contents = root / "Sample.app" / "Contents";
  const fs::path framework = contents / "Frameworks" / "Kit.framework";
  writeFile(contents / "MacOS" / "Sample", generatedContent(1, 300000));
  writeFile(contents / "Info.plist", "<plist><dict/></plist>\n");
  writeFile(contents / "Resources" / "read-only.txt", "do not change\n");
  writeFile(contents / "Resources" / "empty", "");
  writeFile(contents / "Resources" / "Caf\u00e9 \u00fcn\u00efcode.txt", "UTF-8 name\n");
  writeFile(contents / "Resources" / "Locked" / "inside.txt", "inside a read-only folder\n");
  writeFile(framework / "Versions" / "A" / "Kit", generatedContent(2, 70000));
  fs::create_directories(contents / "Resources" / "Empty Folder");
  link("A", framework / "Versions" / "Current");
  // Resolves through a second link: Versions/Current leads to Versions/A, and so to the Kit file
  // there.
  link("Versions/Current/Kit", framework / "Kit");
  link("../missing/target", contents / "Resources" / "dangling");
  link("/etc/hostname", contents / "Resources" / "absolute");

  for (std::size_t i = 0; i < extraFiles; ++i) {
    // Sizes cycle through empty, tiny, medium and a few large files.
    static constexpr std::size_t kSizes[] = {0, 1, 700, 4096, 65537, 200000, 1 << 20, 3 << 20};
    std::size_t size = kSizes[i % 8];
    // Keeps the big sizes rare: file 6 would get 1 MiB but gets 12345 bytes, while file 30 keeps
    // its 1 MiB and file 15 its 3 MiB.
    if (size >= (1 << 20) && i % 5 != 0) size = 12345;
    fs::path file = root / "Generated" / ("group" + std::to_string(i % 7)) /
                    ("level" + std::to_string(i % 3)) / ("file" + std::to_string(i) + ".bin");
    // Adding 10 keeps these seeds apart from 1 and 2, which the two program files above use.
    writeFile(file, generatedContent(i + 10, size));
    if (i % 4 == 0) fs::permissions(file, fs::perms(0755));
    if (i % 11 == 0) link("file" + std::to_string(i) + ".bin", file.parent_path() / ("link" + std::to_string(i)));
  }

  fs::permissions(contents / "MacOS" / "Sample", fs::perms(0755));
  fs::permissions(framework / "Versions" / "A" / "Kit", fs::perms(0750));
  fs::permissions(contents / "Resources" / "read-only.txt", fs::perms(0444));
  fs::permissions(contents / "Info.plist", fs::perms(0640));

  // Times last, children before their folders, so that no later write moves them.
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    all.push_back(it->path());
  time_t base = 1600000000;
  // The last entry listed gets second 1600000000 and the one before it 1600003601, so times differ
  // even when cut to whole seconds. Listing order is up to the file system, so don't expect a
  // given path to have a given time.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    setTimes(*it, base + static_cast<time_t>(it - all.rbegin()) * 3601,
             123456789 + static_cast<long>(it - all.rbegin()));
  // Has to wait until the file inside is written, as an ordinary user can't create files in a
  // folder of mode 0555. Changing the mode leaves the modification time alone.
  fs::permissions(contents / "Resources" / "Locked", fs::perms(0555));
}

}  // namespace lumafen::test
