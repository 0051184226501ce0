#pragma once
// Putting what a copy wrote on stable storage before it reports success, so that
// a power cut or a kernel panic after it leaves complete files, never empty or
// short ones. Cheap by design: copying workers ask the kernel to start writing
// each large file as they finish it (unpacking leaves everything to its caller's
// one flush, which measured as fast or faster), and the copy ends
// with one flush of the whole file system where the file system honours that,
// which then finds little left to write. LUMAFEN_NO_FLUSH=1 in the environment
// turns all of it off. The flush and that reading are the flush kit's
// (tools/common/flush/flush_kit.h), which the installer's own flush follows too.

#include <filesystem>

namespace ditto {

/// Starts writing the data of the file open as `fd` to its disk, without waiting,
/// when the file is large enough to be worth a write of its own; small files are
/// left to the final flush, which writes them together. A hint only: it never fails.
void startWriteBack(int fd) noexcept;

/// Puts everything beneath the folder `root` (open as `rootFd`), the folder itself
/// and its entry in its parent on stable storage. Raises ToolError when the system
/// reports that some of it could not be written.
void flushTree(const std::filesystem::path& root, int rootFd);

}  // namespace ditto
