// Any bytes as a zip archive, read by ditto's index alone (no extraction): the
// index either refuses with ToolError or holds only what it promises - entries
// whose bytes lie inside the archive and apart from each other, paths the system
// allows, folders each after its parent. Anything else aborts.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_error.h"
#include "zip_index.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "index broke its promise: %s\n", what);
  std::abort();
}

void check(const ditto::ZipIndex& index) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const ditto::IndexedEntry& entry : index.entries) {
    if (entry.localOffset > index.archiveSize ||
        entry.compressedSize > index.archiveSize - entry.localOffset)
      broken("an entry's data lies beyond the archive");
    ranges.emplace_back(entry.localOffset, entry.localOffset + entry.compressedSize);
    if (entry.kind == ditto::EntryKind::Skipped) continue;
    if (entry.folder >= index.folders.size() || entry.name >= index.folders.names().size())
      broken("an entry's folder or name is out of range");
    const std::string path = index.pathOf(entry);
    if (path.size() > ditto::kMaxPath) broken("a path is longer than the system allows");
    if (path.empty() || path.front() == '/' || ("/" + path + "/").find("/../") != std::string::npos)
      broken("a path leaves the destination");
    if (entry.kind == ditto::EntryKind::Link && entry.size > ditto::kMaxLinkTarget)
      broken("a link target is longer than the system allows");
  }
  // Local headers start apart: ranges (header start, data end) never share a start.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t k = 1; k < ranges.size(); ++k)
    if (ranges[k].first < ranges[k - 1].second) broken("two entries share bytes");
  for (std::size_t f = 1; f < index.folders.size(); ++f)
    if (index.folders[f].parent >= f) broken("a folder comes before its parent");
  for (std::uint32_t f : index.foldersToMake)
    if (f == 0 || f >= index.folders.size()) broken("a folder to make is out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  try {
    check(ditto::readZipIndex(ditto::Archive::open("/proc/self/fd/" + std::to_string(fd))));
  } catch (const ditto::ToolError&) {
  }
  ::close(fd);
  return 0;
}
