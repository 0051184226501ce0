/*
 * Reads and writes modes, times and extended attributes through system calls that report failure
 * in errno, raised as ToolError with the caller's name for the item. Two templates hold the
 * attribute logic, one to read and one to write; the public functions hand them lambdas over the
 * descriptor or link calls. A file system without attribute support is no error on either side.
 */
#include "metadata.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace ditto {
namespace {

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a list or value with the size-then-read dance; false when the file
// system has no extended attributes.
template <typename Call>
bool readAttributeBuffer(Call call, std::vector<char>& buffer, const std::string& what,
                         const std::string& path) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) {
      if (unsupported(errno)) return false;
      throw systemError(what, path, errno);
    }
    // Size 0 ends here, because a second call with size 0 would only ask for the size again.
    buffer.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    ssize_t n = call(buffer.data(), buffer.size());
    if (n >= 0) {
      // The content may have shrunk since it was measured: sized at 20 and read as 12, it is cut
      // to 12.
      buffer.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) {  // ERANGE: it grew in between; ask again
      if (unsupported(errno)) return false;
      throw systemError(what, path, errno);
    }
  }
}

// Every extended attribute of one file, reached through the given calls
// (f*xattr on descriptors, l*xattr on paths for links); none where the file
// system has none.
template <typename List, typename Get>
Attributes readAttributesWith(List list, Get get, const std::string& from) {
  Attributes attributes;
  std::vector<char> names;
  if (!readAttributeBuffer(list, names, "read the attributes of", from)) return attributes;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    // The list is names that each end in a NUL: for "user.a" and "user.b" it takes 14 bytes, and
    // the position goes 0, 7, 14.
    at += std::strlen(name) + 1;
    auto getOne = [&](void* data, std::size_t size) { return get(name, data, size); };
    if (!readAttributeBuffer(getOne, value, "read the attributes of", from)) break;
    // Copied by length, as a value may hold NUL bytes.
    attributes.emplace_back(name, std::string(value.begin(), value.end()));
  }
  return attributes;
}

// Sets the attributes in order and stops at the first real failure; those set before it stay.
template <typename Set>
void writeAttributesWith(const Attributes& attributes, Set set, const std::string& to) {
  for (const auto& [name, value] : attributes) {
    if (set(name.c_str(), value.data(), value.size()) != 0) {
      if (unsupported(errno)) continue;  // the destination cannot hold this one
      throw systemError("copy the attribute " + name + " to", to, errno);
    }
  }
}

}  // namespace

mode_t currentUmask() {
  // Until the second call restores the mask it is 0, so a file made meanwhile would keep every
  // permission bit asked for.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void setModeAndTimes(int fd, mode_t mode, const Times& times, const std::string& path) {
  // Unlike the mode given when a file is created, fchmod() is not cut by the umask.
  if (::fchmod(fd, mode) != 0) throw systemError("set the mode of", path, errno);
  if (::futimens(fd, times.data()) != 0) throw systemError("set the time of", path, errno);
}

Attributes readAttributes(int fd, const std::string& path) {
  return readAttributesWith(
      [fd](char* list, std::size_t size) { return ::flistxattr(fd, list, size); },
      [fd](const char* name, void* data, std::size_t size) { return ::fgetxattr(fd, name, data, size); },
      path);
}

void writeAttributes(const Attributes& attributes, int fd, const std::string& path) {
  writeAttributesWith(
      attributes,
      [fd](const char* name, const void* data, std::size_t size) {
        // Flags of 0 create the attribute or replace one already there.
        return ::fsetxattr(fd, name, data, size, 0);
      },
      path);
}

void copyLinkAttributes(const std::string& from, const std::string& to,
                        const std::string& fromName, const std::string& toName) {
  const Attributes attributes = readAttributesWith(
      [&from](char* list, std::size_t size) { return ::llistxattr(from.c_str(), list, size); },
      [&from](const char* attribute, void* data, std::size_t size) {
        return ::lgetxattr(from.c_str(), attribute, data, size);
      },
      fromName);
  writeAttributesWith(
      attributes,
      [&to](const char* attribute, const void* data, std::size_t size) {
        return ::lsetxattr(to.c_str(), attribute, data, size, 0);
      },
      toName);
}

}  // namespace ditto
