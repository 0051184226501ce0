/*
 * Both factories end in the one constructor, which hashes the file as it then stands on disk, so
 * the zip must be complete before that.
 */
#include "release_archive.h"

#include <stdexcept>

#include "sha256_file.h"
#include "zip_folder.h"

namespace lumafen::store {

ReleaseArchive::ReleaseArchive(std::unique_ptr<TempFile> owned, std::filesystem::path file)
    : owned_(std::move(owned)), file_(std::move(file)), sha256_(sha256OfFile(file_)) {}

ReleaseArchive ReleaseArchive::fromBundle(const std::filesystem::path& app) {
  auto zip = std::make_unique<TempFile>("local-store-", ".zip");
  zipFolder(app, zip->path());
  // The path is copied first because the next line moves the pointer it is read through.
  const auto file = zip->path();
  return ReleaseArchive(std::move(zip), file);
}

ReleaseArchive ReleaseArchive::fromZip(const std::filesystem::path& zip) {
  if (!std::filesystem::is_regular_file(zip))
    throw std::runtime_error("The archive " + zip.string() + " is not a regular file.");
  return ReleaseArchive(nullptr, std::filesystem::absolute(zip));
}

}  // namespace lumafen::store
