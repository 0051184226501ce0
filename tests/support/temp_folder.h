#pragma once
// A private folder for one test, made fresh under $TMPDIR (or /tmp) and removed
// with everything in it when the object goes out of scope.

#include <filesystem>
#include <string>

namespace lumafen::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The folder joined with a relative name.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `content` to `file`, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& content);
/// The whole content of `file`; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace lumafen::test
