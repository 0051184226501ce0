#pragma once
// Building an update's new copy of an app, the "ditto -a" mode: every entry of the
// release's archive either taken from the installed copy (whose bytes the
// installer found to match) or decoded from the byte ranges of the archive the
// installer fetched. The plan names each entry; the new copy holds exactly those.
//
// The plan is a text file: its first line is the app's name in the archive
// ("Lumafen.app"); then one line per entry, fields separated by one tab:
//   KIND MODE SIZE SHA256 CRC32 METHOD OFFSET LENGTH SOURCE INODE CHANGED NAME
// KIND "file", "folder" or "link"; MODE octal permission bits; SIZE, OFFSET and
// LENGTH decimal; SHA256 64 hexadecimal characters ("-" for a folder); CRC32
// hexadecimal; METHOD the zip method number; SOURCE "reuse" (the installed
// copy's item) or "fetch" (the archive's range [OFFSET, OFFSET + LENGTH), which
// holds the entry's local header, data and data descriptor); INODE and CHANGED
// the reused file's inode and status change time (nanoseconds) when the installer
// hashed it, which it must still have (0 otherwise); NAME the entry's
// full name in the archive: the app's name, or it, a slash and a path inside,
// each newline in it written as a backslash and "n" (a name holds no backslash).
//
// The partial archive is read by one explicit rule: only the ranges of entries to
// fetch were fetched, so an entry's local header and data are read only inside its
// own range, and nothing else of the file is ever looked at (no central directory
// is there to read). A fetched entry must have the plan's name and method in its
// local header and decode to its size, CRC-32 and SHA-256.

#include <filesystem>

namespace ditto {

/// Builds the new copy at `folder` (made with its parents; it must not exist yet)
/// from the plan `plan`, the partial archive `archive` and the installed copy
/// `installed`. A reused file is hard-linked from the installed copy when its
/// mode is the plan's (the link shares the installed file's times and mode, which
/// nothing of this run then changes), cloned or copied where a link cannot be
/// made, and also where the file has another name besides the installed copy's
/// or another owner than this user (no one may change the new copy through
/// them); a copy must come from the same file, unchanged while it was copied; a reused link is made anew with the installed link's target, checked
/// against its SHA-256. Items of the installed copy are reached one name at a time
/// without following links, and never written. Raises ToolError for a plan that
/// is not well formed or not safe, an entry whose bytes fail their checks, or a
/// failed write; what the run created is then removed again.
/// At most `jobs` workers (1 to kMostWorkers) do the work.
void assembleCopy(const std::filesystem::path& plan, const std::filesystem::path& archive,
                  const std::filesystem::path& installed, const std::filesystem::path& folder, unsigned jobs);

}  // namespace ditto
