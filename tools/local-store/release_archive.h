#pragma once
// The release a store run publishes: one zip file on disk and its SHA-256.

#include <filesystem>
#include <memory>
#include <string>

#include "temp_file.h"

namespace lumafen::store {

/// A published archive. One zipped from a bundle lives in a temporary file that is
/// removed when this object goes away; a given zip is served as it is and kept.
class ReleaseArchive {
 public:
  /// Zips the bundle folder `app` into a temporary file and hashes it; raises
  /// std::runtime_error when the folder cannot be zipped.
  static ReleaseArchive fromBundle(const std::filesystem::path& app);
  /// Publishes the zip at `zip` unchanged; raises std::runtime_error when it
  /// is not a readable regular file.
  static ReleaseArchive fromZip(const std::filesystem::path& zip);

  const std::filesystem::path& file() const { return file_; }
  /// 64 lower-case hexadecimal characters.
  const std::string& sha256() const { return sha256_; }

 private:
  ReleaseArchive(std::unique_ptr<TempFile> owned, std::filesystem::path file);

  std::unique_ptr<TempFile> owned_;
  std::filesystem::path file_;
  std::string sha256_;
};

}  // namespace lumafen::store
