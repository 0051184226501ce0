#pragma once
// Removing one extended attribute from a file or a whole tree, never through a
// symbolic link. An attribute that is not there counts as removed.

#include <string>

#include "helper_error.h"

namespace xattr {

using helper::ToolError;

/// The attribute's full Linux name: a name without a namespace ("user.",
/// "trusted.", "security.", "system.") lives in "user.".
std::string attributeName(const std::string& name);

/// Removes the attribute `name` (a full name) from `path` itself, or a link itself
/// when `path` is one. Raises ToolError when `path` is missing or the removal fails.
void removeAttribute(const std::string& name, const std::string& path);

/// Removes the attribute `name` from `path` and everything beneath it; links are
/// neither followed nor entered. Raises ToolError at the first failure.
void removeAttributeRecursively(const std::string& name, const std::string& path);

}  // namespace xattr
