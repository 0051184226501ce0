#include "install/delta_plan.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/failure.h"
#include "core/text.h"
#include "fetch/sha256.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace lumafen {

namespace {

constexpr const char* kUnusable = textMark("The update's manifest can't be used: it is damaged or unsafe.");

/// The smallest local header: 30 bytes before its name.
constexpr std::uint64_t kLocalHeaderSize = 30;
/// The longest link target a system takes.
constexpr std::uint64_t kMaxLinkTarget = 4095;

[[noreturn]] void refuse(const char* why, const std::string& path) {
  throw Failure(text(kUnusable), fill(text(why), {path}));
}

bool isHexDigest(const std::string& digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSafePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

/// The entry's path inside the app, or false for an entry outside it.
bool insideApp(const std::string& path, const std::string& appName, std::string& inside) {
  if (path == appName) {
    inside.clear();
    return true;
  }
  if (path.size() > appName.size() && path.starts_with(appName) && path[appName.size()] == '/') {
    inside = path.substr(appName.size() + 1);
    return true;
  }
  return false;
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hexDigest(hash.finish());
}

}  // namespace

unsigned unpackedMode(const ManifestEntry& entry) {
  const unsigned mode = entry.mode & 0777;
  if (mode != 0) return mode;
  return entry.kind == ManifestEntry::Kind::folder ? 0755 : 0644;
}

void checkManifest(const Manifest& manifest, const std::string& archiveSha256, const std::string& appName) {
  if (manifest.archiveSha256 != archiveSha256)
    throw Failure(text(kUnusable), text("It describes another archive than the one the Store names."));
  std::unordered_set<std::string_view> paths, notFolders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(manifest.entries.size());
  for (const ManifestEntry& entry : manifest.entries) {
    if (!isSafePath(entry.path)) refuse(textMark("It names the unsafe path %s."), entry.path);
    if (!paths.insert(entry.path).second) refuse(textMark("It names %s more than once."), entry.path);
    const bool folder = entry.kind == ManifestEntry::Kind::folder;
    if (folder ? entry.size != 0 || !entry.sha256.empty()
               : !isHexDigest(entry.sha256) ||
                     (entry.kind == ManifestEntry::Kind::link && entry.size > kMaxLinkTarget))
      refuse(textMark("Its record of %s doesn't fit the entry's kind."), entry.path);
    if (!folder) notFolders.insert(entry.path);
    if (entry.offset > manifest.archiveSize || entry.length > manifest.archiveSize - entry.offset ||
        entry.length < kLocalHeaderSize + entry.path.size())
      refuse(textMark("It places %s outside the archive."), entry.path);
    ranges.emplace_back(entry.offset, entry.length);
  }
  // Nothing beneath a file or link: every parent of a path must be a folder if named.
  for (const ManifestEntry& entry : manifest.entries) {
    std::string_view path = entry.path;
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (notFolders.contains(path.substr(0, slash))) refuse(textMark("It puts %s inside a file or link."), entry.path);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second) {
      const auto same = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                     [&](const ManifestEntry& e) { return e.offset == ranges[i].first; });
      refuse(textMark("It lets the range of %s overlap another entry's."), same->path);
    }
  }
  const auto app = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                [&](const ManifestEntry& e) { return e.path == appName; });
  if (app != manifest.entries.end() && app->kind != ManifestEntry::Kind::folder)
    refuse(textMark("Its record of %s doesn't fit the entry's kind."), app->path);
}

DeltaPlan planUpdate(const Manifest& manifest, const std::string& appName, const std::string& installedApp,
                     unsigned workers) {
  DeltaPlan plan;
  // The entries worth hashing: an installed item of the same kind, mode and size.
  std::vector<std::size_t> candidates;
  std::string inside;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    if (!insideApp(entry.path, appName, inside)) continue;
    plan.entries.push_back({i, inside, false});
    if (entry.kind == ManifestEntry::Kind::folder || inside.empty()) continue;
    const platform::ItemStatus installed = platform::statusOf(installedApp + "/" + inside);
    const bool sameKind = entry.kind == ManifestEntry::Kind::link ? installed.kind == platform::ItemKind::link
                                                                  : installed.regular;
    if (!sameKind || installed.size != entry.size) continue;
    if (entry.kind == ManifestEntry::Kind::file && installed.mode != unpackedMode(entry)) continue;
    candidates.push_back(plan.entries.size() - 1);
  }

  // Hashed in parallel: each worker takes the next candidate until none is left.
  std::atomic<std::size_t> next{0};
  auto hashCandidates = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < candidates.size();) {
      PlannedEntry& planned = plan.entries[candidates[k]];
      const ManifestEntry& entry = manifest.entries[planned.entry];
      const std::string path = installedApp + "/" + planned.path;
      try {
        const platform::ItemStatus before = platform::statusOf(path);
        const std::string digest =
            entry.kind == ManifestEntry::Kind::link ? sha256Of(platform::linkTarget(path)) : sha256(path);
        planned.reused = digest == entry.sha256 && platform::statusOf(path) == before;
        planned.inode = before.inode;
        planned.changed = before.changed;
      } catch (const std::exception&) {
        // An installed file that cannot be read is fetched like a changed one.
      }
    }
  };
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), std::max<std::size_t>(1, candidates.size())));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(hashCandidates);
  hashCandidates();
  for (std::thread& thread : pool) thread.join();

  for (const PlannedEntry& planned : plan.entries) {
    const ManifestEntry& entry = manifest.entries[planned.entry];
    if (planned.reused) plan.bytesReused += entry.size;
    else if (entry.kind != ManifestEntry::Kind::folder) plan.bytesToFetch += entry.length;
  }
  return plan;
}

std::string assemblyPlanText(const DeltaPlan& plan, const Manifest& manifest, const std::string& appName) {
  std::string text = appName + "\n";
  char fields[192];
  for (const PlannedEntry& planned : plan.entries) {
    const ManifestEntry& entry = manifest.entries[planned.entry];
    const char* kind = entry.kind == ManifestEntry::Kind::folder ? "folder"
                       : entry.kind == ManifestEntry::Kind::link ? "link"
                                                                 : "file";
    std::snprintf(fields, sizeof fields, "%s\t%o\t%llu\t%s\t%x\t%u\t%llu\t%llu\t%s\t%llu\t%lld\t", kind, unpackedMode(entry),
                  static_cast<unsigned long long>(entry.size), entry.sha256.empty() ? "-" : entry.sha256.c_str(),
                  static_cast<unsigned>(entry.crc32), static_cast<unsigned>(entry.method),
                  static_cast<unsigned long long>(entry.offset), static_cast<unsigned long long>(entry.length),
                  planned.reused ? "reuse" : "fetch", static_cast<unsigned long long>(planned.inode),
                  static_cast<long long>(planned.changed));
    text += fields;
    text += entry.path;
    text += '\n';
  }
  return text;
}

}  // namespace lumafen
