// Any bytes as an entry manifest: readManifest gives a Manifest or raises Failure.
// A manifest it gives must keep every promise of the reader: plain relative paths,
// each once, beneath folders of the manifest, ranges in order, apart and inside
// the archive. Any other exception, a broken promise, a crash, a leak or a hang is
// a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/manifest.h"

namespace {

bool plain(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  const std::string slashed = "/" + std::string(path) + "/";
  return slashed.find("//") == std::string::npos && slashed.find("/./") == std::string::npos &&
         slashed.find("/../") == std::string::npos;
}

void check(const lumafen::Manifest& manifest, std::size_t inputSize) {
  using Kind = lumafen::ManifestEntry::Kind;
  if (inputSize > lumafen::kMaxManifestSize || manifest.entries.size() > lumafen::kMaxManifestEntries) std::abort();
  std::set<std::string> paths, folders;
  for (const auto& entry : manifest.entries) {
    if (!plain(entry.path) || !paths.insert(entry.path).second) std::abort();
    if (entry.kind == Kind::folder) folders.insert(entry.path);
    if ((entry.kind == Kind::folder) != entry.sha256.empty() || entry.mode > 07777) std::abort();
  }
  std::uint64_t end = 0;
  for (const auto& entry : manifest.entries) {
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
      if (!folders.contains(entry.path.substr(0, slash))) std::abort();
    if (entry.offset < end || entry.length == 0 || entry.offset + entry.length > manifest.archiveSize) std::abort();
    end = entry.offset + entry.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check(lumafen::readManifest(bytes), size);
  } catch (const lumafen::Failure&) {
  }
  return 0;
}
