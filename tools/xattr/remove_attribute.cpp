#include "remove_attribute.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace xattr {
namespace {

ToolError removalError(const std::string& name, const std::string& path, int err) {
  return ToolError("can't remove " + name + " from " + path + ": " +
                   std::system_category().message(err));
}

}  // namespace

std::string attributeName(const std::string& name) {
  static constexpr std::array<std::string_view, 4> kNamespaces = {"user.", "trusted.", "security.",
                                                                  "system."};
  for (std::string_view prefix : kNamespaces)
    if (name.starts_with(prefix)) return name;
  return "user." + name;
}

void removeAttribute(const std::string& name, const std::string& path) {
  if (::lremovexattr(path.c_str(), name.c_str()) == 0) return;
  const int err = errno;
  // Not there, or a file system that cannot hold attributes at all: nothing to remove.
  if (err == ENODATA || err == ENOTSUP) return;
  if (err == EPERM && name.starts_with("user.")) {
    // Linux refuses user attributes on links and special files rather than
    // reporting them missing; such a file cannot carry the attribute.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  }
  throw removalError(name, path, err);
}

void removeAttributeRecursively(const std::string& name, const std::string& path) {
  removeAttribute(name, path);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_directory(status)) return;
  // The iterator neither follows nor enters links unless asked to.
  std::filesystem::recursive_directory_iterator it(path, error), end;
  for (; !error && it != end; it.increment(error)) removeAttribute(name, it->path().string());
  if (error) {
    const std::string where = it != end ? it->path().string() : path;
    throw ToolError("can't read folder " + where + ": " + error.message());
  }
}

}  // namespace xattr
