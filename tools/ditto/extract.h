#pragma once
// Unpacking a zip archive into a folder, the "ditto -x -k" mode.

#include <filesystem>

namespace ditto {

/// The most workers an extraction runs, and how many it runs unless told
/// otherwise: creating a file often waits on the file system, so even on few
/// cores more workers than cores keep the cores busy; more than this gain
/// little and would only add their buffers to the memory a run takes.
inline constexpr unsigned kMostWorkers = 8;

/// Extracts every entry of the zip `archive` into `folder`, made with its parents
/// when missing: folders, regular files, permission bits (without set-uid, set-gid
/// and sticky bits), symbolic links as links, and modification times. An archive
/// without entries gives an empty `folder`. The whole archive is checked before the
/// first write, and nothing is ever written outside `folder`; nor is anything
/// written when the declared sizes do not fit its file system with room to spare,
/// and no file grows beyond the size its entry declares. File contents are written
/// by `jobs` workers, each with its own reader. Raises ToolError for an archive that
/// is no regular file, is damaged or unsafe, or does not fit, and for a failed
/// write; what the run created is then removed again.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                unsigned jobs);

}  // namespace ditto
