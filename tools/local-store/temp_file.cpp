/*
 * Creates a uniquely named empty file and deletes it by path on destruction, keeping no descriptor
 * open in between.
 */
#include "temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lumafen::store {

TempFile::TempFile(const std::string& prefix, const std::string& suffix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
  // Replaces the six X characters inside pattern itself; the suffix length tells it where they
  // end.
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0)
    throw std::runtime_error("Cannot create a temporary file " + pattern + ": " + std::strerror(errno) + ".");
  ::close(fd);
  path_ = pattern;
}

TempFile::~TempFile() {
  // The error_code overload does not throw, which matters in a destructor; a file already gone is
  // no error.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace lumafen::store
