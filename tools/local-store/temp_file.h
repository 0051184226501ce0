#pragma once
// A file name reserved in the temporary folder ($TMPDIR, else /tmp) that is
// removed again when the owner goes away, however the program leaves its scope.

#include <filesystem>
#include <string>

namespace lumafen::store {

class TempFile {
 public:
  /// Creates an empty file named `prefix` + random letters + `suffix`; raises
  /// std::runtime_error when the temporary folder is not writable.
  TempFile(const std::string& prefix, const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lumafen::store
