#pragma once
// What the command line asks for. Plain decisions, no I/O.

#include <optional>
#include <string>
#include <vector>

namespace lumafen {

/// What the command line asks of the program instead of an install.
enum class Query { none, help, version };

/// The first of "--help", "-h" (help) and "--version" among the arguments after the
/// program's path, wherever it stands, even after "--dest"; else `none`. Looked at
/// before the mode, so a request for help or the version never installs anything.
Query queryFrom(const std::vector<std::string>& arguments);

/// Whether any argument, the first included, is exactly "--headless".
bool isHeadless(const std::vector<std::string>& arguments);

/// Whether any argument after the program's path is exactly "--progress".
bool wantsProgress(const std::vector<std::string>& arguments);

/// Whether any argument after the program's path is exactly "--check".
bool wantsCheck(const std::vector<std::string>& arguments);

/// Whether any argument after the program's path is exactly "--json".
bool wantsJson(const std::vector<std::string>& arguments);

/// Whether any argument after the program's path is exactly "--if-needed".
bool wantsIfNeeded(const std::vector<std::string>& arguments);

/// One note for each argument after the program's path that the run leaves unused,
/// in their order, each with a hint where one helps ("ignored --dest=/x; use --dest
/// DIR"); "--dest" as the last argument gives "no folder after --dest; installing
/// into " + `fallback`. A headless run uses "--headless", the first "--dest" with
/// the element after it, "--progress" (unless it checks), "--check", "--json" and "--if-needed"; the window mode uses none of
/// them besides "--headless" (and installs into `fallback`). Both use the first
/// "--mirror" with the element after it ("--mirror" as the last argument gives "no
/// address after --mirror"). Arguments appear with
/// their control characters escaped.
std::vector<std::string> ignoredArgumentNotes(const std::vector<std::string>& arguments, const std::string& fallback);

/// The mirror named by the element after the first "--mirror", whatever it says
/// (checked where it is used); nothing when there is none or "--mirror" is last.
/// Both modes use it.
std::optional<std::string> mirrorFrom(const std::vector<std::string>& arguments);

/// The headless run's destination folder: the element after the first "--dest",
/// whatever it says, made absolute against `workingFolder` when relative and put in
/// lexically normal form; else `fallback` (also when "--dest" is the last element).
std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder);

}  // namespace lumafen
