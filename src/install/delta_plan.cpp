#include "install/delta_plan.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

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
[[noreturn]] void refuse(const char* why, const std::string& path) {
  throw Failure(text(kUnusable), fill(text(why), {path}));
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
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.length < kLocalHeaderSize + entry.path.size())
      refuse(textMark("It places %s outside the archive."), entry.path);
    if (entry.path == appName && entry.kind != ManifestEntry::Kind::folder)
      refuse(textMark("Its record of %s doesn't fit the entry's kind."), entry.path);
  }
}

DeltaPlan planUpdate(const Manifest& manifest, const std::string& appName, const std::string& installedApp,
                     unsigned workers) {
  DeltaPlan plan;
  // Every file and link may be reused; each is looked at by the workers below.
  std::vector<std::size_t> candidates;
  std::string inside;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    if (!insideApp(entry.path, appName, inside)) continue;
    plan.entries.push_back({i, inside, false});
    if (entry.kind != ManifestEntry::Kind::folder && !inside.empty()) candidates.push_back(plan.entries.size() - 1);
  }

  // Each worker takes the next candidate until none is left. An installed item is
  // reached inside the app only, never through a link, and hashed only when its
  // kind, mode and size are the entry's; it is reused when its bytes are the
  // entry's and the same item was not changed while they were read.
  std::atomic<std::size_t> next{0};
  auto hashCandidates = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < candidates.size();) {
      PlannedEntry& planned = plan.entries[candidates[k]];
      const ManifestEntry& entry = manifest.entries[planned.entry];
      try {
        platform::ItemInside item(installedApp, planned.path);
        const platform::ItemStatus& before = item.status();
        const bool link = entry.kind == ManifestEntry::Kind::link;
        if (link ? before.kind != platform::ItemKind::link : !before.regular) continue;
        if (before.size != entry.size || (!link && before.mode != unpackedMode(entry))) continue;
        const std::string digest = link ? sha256Of(item.linkTarget()) : sha256(item);
        planned.reused = digest == entry.sha256 && item.statusNow() == before;
        planned.inode = before.inode;
        planned.changed = before.changed;
      } catch (const std::exception&) {
        // An installed item that cannot be reached or read is fetched like a changed one.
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
    // One line an entry: a newline in a name is written "\n" (no path holds a backslash).
    for (const char c : entry.path) text += c == '\n' ? std::string_view("\\n") : std::string_view(&c, 1);
    text += '\n';
  }
  return text;
}

}  // namespace lumafen
