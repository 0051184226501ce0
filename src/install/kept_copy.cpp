#include "install/kept_copy.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fetch/sha256.h"
#include "platform/files.h"

namespace lumafen {

namespace {

std::string beside(const std::string& bundle, const char* suffix) {
  const auto slash = bundle.find_last_of('/');
  return bundle.substr(0, slash + 1) + "." + bundle.substr(slash + 1) + suffix;
}

bool isVersionText(const std::string& line) {
  return !line.empty() &&
         std::none_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

/// At most this many files are hashed at once: hashing waits on the disk.
constexpr unsigned kHashers = 8;

}  // namespace

std::string keptCopyOf(const std::string& bundle) { return beside(bundle, ".previous"); }

std::string rollbackNoteOf(const std::string& bundle) { return beside(bundle, ".rolled-back-from"); }

std::optional<std::string> rolledBackFrom(const std::string& bundle) {
  std::optional<std::string> bytes = platform::readRegularFile(rollbackNoteOf(bundle), kRollbackNoteMost, false);
  if (!bytes || bytes->size() > kRollbackNoteMost) return std::nullopt;
  if (bytes->ends_with('\n')) bytes->pop_back();
  if (!isVersionText(*bytes)) return std::nullopt;
  return bytes;
}

void noteRollbackFrom(const std::string& bundle, const std::string& version) {
  platform::writeFileAtomically(rollbackNoteOf(bundle), version + "\n", 0644);
}

void forgetRollback(const std::string& bundle) {
  try {
    platform::removeAll(rollbackNoteOf(bundle));
  } catch (...) {
  }
}

std::uint64_t shareUnchangedFiles(const std::string& installed, const std::string& staged) {
  std::unordered_map<std::string, platform::FileFacts> earlier;
  for (auto& [path, facts] : platform::regularFilesIn(installed)) earlier.emplace(std::move(path), facts);
  // Only files that could be one are hashed: the same length, permissions, owner
  // and time, on the same file system, and not one file already.
  std::vector<std::pair<std::string, std::uint64_t>> candidates;
  for (const auto& [path, facts] : platform::regularFilesIn(staged)) {
    const auto found = earlier.find(path);
    if (found == earlier.end()) continue;
    const platform::FileFacts& old = found->second;
    if (old.size != facts.size || old.mode != facts.mode || old.owner != facts.owner || old.group != facts.group ||
        old.modifiedNs != facts.modifiedNs || old.device != facts.device || old.inode == facts.inode)
      continue;
    candidates.emplace_back(path, facts.size);
  }
  // A link made in a folder changes its times; they are set back afterwards, so
  // that the new copy's folders keep the archive's times.
  std::map<std::string, platform::ItemTimes> folders;
  for (const auto& candidate : candidates) {
    const std::string folder = (staged + "/" + candidate.first).substr(0, (staged + "/" + candidate.first).rfind('/'));
    if (folders.contains(folder)) continue;
    try {
      folders.emplace(folder, platform::timesOf(folder));
    } catch (...) {
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> shared{0};
  auto work = [&] {
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      const auto& [path, size] = candidates[i];
      try {
        const std::string from = installed + "/" + path, to = staged + "/" + path;
        if (sha256(from) != sha256(to)) continue;
        platform::replaceWithLink(from, to);
        shared += size;
      } catch (...) {
        // This file stays separate.
      }
    }
  };
  const unsigned count = std::min<std::size_t>(kHashers, candidates.size());
  std::vector<std::jthread> hashers;
  for (unsigned i = 1; i < count; ++i) hashers.emplace_back(work);
  work();
  hashers.clear();
  for (const auto& [folder, times] : folders) {
    try {
      platform::setTimes(folder, times);
    } catch (...) {
    }
  }
  return shared;
}

}  // namespace lumafen
