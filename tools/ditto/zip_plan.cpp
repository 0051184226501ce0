/*
 * Turns the headers of a zip archive into a checked plan of what to write where, refusing the
 * whole archive at the first entry that breaks a rule. Each header is first judged alone and
 * copied into a record with a normalised path. Two passes over the records then settle what a
 * single header can't show: entries that share a path, and entries that lie beneath a link or
 * file. The first pass must finish before the second starts, since a link may come later in the
 * archive than an entry beneath it.
 */
#include "zip_plan.h"

#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "destination.h"
#include "tool_error.h"
#include "zip_reader.h"

namespace ditto {
namespace {

std::string entryName(const std::string& name) { return "the entry " + quotedName(name); }

// The entry's place relative to the destination, or the reason it has none.
std::string normalPath(const std::string& name, const ZipReader& reader) {
  // Tested on the raw name, because the loop below drops empty parts and would turn "/a/b" into
  // "a/b".
  if (name.starts_with('/'))
    throw reader.refusal(entryName(name) + " has an absolute path");
  std::string path;
  std::size_t start = 0;
  // With <=, a name ending in a slash gives one last empty part, which is dropped: "a//./b/"
  // becomes "a/b". The names "", "." and "./" all give an empty path.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // Refused rather than resolved, so even "a/../b", which would stay inside, is rejected.
    if (part == "..") throw reader.refusal(entryName(name) + " has a \"..\" component");
    if (!part.empty() && part != ".") path += (path.empty() ? "" : "/") + part;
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

Times entryTimes(archive_entry* entry) {
  Times times{};
  // A time the archive doesn't give keeps UTIME_OMIT, which tells the system to leave that
  // timestamp alone. Slot 0 is the access time, slot 1 the modification time.
  times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
  if (archive_entry_atime_is_set(entry)) {
    times[0].tv_sec = archive_entry_atime(entry);
    times[0].tv_nsec = archive_entry_atime_nsec(entry);
  }
  if (archive_entry_mtime_is_set(entry)) {
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
  }
  return times;
}

// Copies everything it needs out of the entry, since libarchive reuses that object for the next
// header.
PlannedEntry planEntry(archive_entry* entry, const ZipReader& reader) {
  const char* rawName = archive_entry_pathname(entry);
  if (!rawName) throw reader.refusal("an entry has no readable name");
  PlannedEntry planned;
  planned.archiveName = rawName;
  planned.path = normalPath(planned.archiveName, reader);
  const std::string name = entryName(planned.archiveName);
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: planned.kind = EntryKind::Folder; break;
    case AE_IFREG:
      planned.kind = EntryKind::File;
      // Sizes come from the central directory, which always holds them; a file
      // without one could not be held to it while it is written.
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        throw reader.refusal(name + " does not declare its size");
      planned.size = static_cast<std::uint64_t>(archive_entry_size(entry));
      break;
    case AE_IFLNK: {
      planned.kind = EntryKind::Link;
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target) throw reader.refusal(name + " is a symbolic link without a target");
      planned.linkTarget = target;
      break;
    }
    case AE_IFCHR:
    case AE_IFBLK: throw reader.refusal(name + " is a device file, which is never extracted");
    case AE_IFIFO: throw reader.refusal(name + " is a FIFO, which is never extracted");
    case AE_IFSOCK: throw reader.refusal(name + " is a socket, which is never extracted");
    default: throw reader.refusal(name + " has an unknown file type");
  }
  if (archive_entry_hardlink(entry))
    throw reader.refusal(name + " is a hard link, which is not supported");
  if (archive_entry_is_data_encrypted(entry) || archive_entry_is_metadata_encrypted(entry))
    throw reader.refusal(name + " is encrypted, which is not supported");
  if (planned.path.empty()) {
    // "./" names the destination itself, whose mode and times stay the caller's.
    if (planned.kind != EntryKind::Folder) throw reader.refusal(name + " has an empty name");
    planned.kind = EntryKind::Skipped;
  }
  // Runs after the refusals above, so a bad entry in here still rejects the archive. The slash in
  // the prefix keeps a name such as "__MACOSX.txt" in the plan.
  if (planned.path == "__MACOSX" || planned.path.starts_with("__MACOSX/"))
    planned.kind = EntryKind::Skipped;
  planned.permissions = archive_entry_perm(entry) & 0777;
  if (planned.permissions == 0)  // no Unix modes recorded at all
    planned.permissions = planned.kind == EntryKind::Folder ? 0755 : 0644;
  planned.times = entryTimes(entry);
  return planned;
}

}  // namespace

ZipPlan readZipPlan(ZipReader& reader) {
  ZipPlan plan;
  while (archive_entry* entry = reader.next()) plan.entries.push_back(planEntry(entry, reader));

  // The last entry of a path wins, as if they were written in order; two kinds at
  // one path would make the result depend on that order, so they are refused.
  std::unordered_map<std::string, std::size_t> byPath;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    PlannedEntry& entry = plan.entries[i];
    // Skipped entries stay in the list so that indexes still match the order of headers, but they
    // claim no path.
    if (entry.kind == EntryKind::Skipped) continue;
    auto [it, inserted] = byPath.emplace(entry.path, i);
    if (inserted) continue;
    PlannedEntry& earlier = plan.entries[it->second];
    if (earlier.kind != entry.kind)
      throw reader.refusal("the entries " + quotedName(earlier.archiveName) + " and " +
                           quotedName(entry.archiveName) + " name one path as " +
                           kindName(earlier.kind) + " and as " + kindName(entry.kind));
    // With entries 0, 3 and 5 at one path, 3 skips 0 and 5 then skips 3, so the map always points
    // at the one entry still live.
    earlier.kind = EntryKind::Skipped;
    it->second = i;
  }

  std::unordered_set<std::string> folders;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& entry = plan.entries[i];
    if (entry.kind == EntryKind::Skipped) continue;
    // Walks the proper parents only: "a/b/c" gives "a" and "a/b", not the entry itself.
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      std::string parent = entry.path.substr(0, slash);
      auto it = byPath.find(parent);
      if (it != byPath.end() && plan.entries[it->second].kind == EntryKind::Link)
        throw reader.refusal(entryName(entry.archiveName) + " passes through the symbolic link " +
                             quotedName(plan.entries[it->second].archiveName));
      if (it != byPath.end() && plan.entries[it->second].kind == EntryKind::File)
        throw reader.refusal(entryName(entry.archiveName) + " lies beneath the file " +
                             quotedName(plan.entries[it->second].archiveName));
      folders.insert(std::move(parent));
    }
    switch (entry.kind) {
      case EntryKind::Folder:
        // The set absorbs a folder that is both named and implied; only a named one has a mode and
        // times to set later.
        folders.insert(entry.path);
        plan.finishedFolders.push_back(i);
        break;
      case EntryKind::File: plan.files.push_back(i); break;
      case EntryKind::Link: plan.links.push_back(i); break;
      case EntryKind::Skipped: break;
    }
  }

  plan.folders.assign(folders.begin(), folders.end());
  // The set has no order of its own; ties in depth are broken by name, so the same archive always
  // gives the same list.
  std::sort(plan.folders.begin(), plan.folders.end(), [](const auto& a, const auto& b) {
    std::size_t da = depth(a), db = depth(b);
    return da != db ? da < db : a < b;
  });
  return plan;
}

}  // namespace ditto
