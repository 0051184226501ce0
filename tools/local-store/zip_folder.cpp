/*
 * Lists a folder tree, sorts it and streams each entry through libarchive into a zip. A small
 * writer class owns the libarchive handle and a reusable copy buffer, and turns failing status
 * codes into exceptions. Entries are added one at a time, header first and then content, and the
 * archive has to be finished explicitly at the end.
 */
#include "zip_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumafen::store {

namespace {

namespace fs = std::filesystem;

struct WriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using Writer = std::unique_ptr<archive, WriterFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

class Zipper {
 public:
  explicit Zipper(const fs::path& archivePath) : writer_(archive_write_new()), archivePath_(archivePath) {
    if (!writer_) throw std::runtime_error("libarchive could not start a zip writer.");
    check(archive_write_set_format_zip(writer_.get()));
    check(archive_write_open_filename(writer_.get(), archivePath.c_str()));
  }

  /// Adds `source` under the name `name`; a folder's content is added separately.
  void add(const fs::path& source, const std::string& name) {
    struct stat status {};
    // Looks at the link itself; stat() would describe its target, and the link branch below would
    // never be taken.
    if (::lstat(source.c_str(), &status) != 0)
      throw std::runtime_error("Cannot read " + source.string() + ": " + std::strerror(errno) + ".");
    Entry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_copy_stat(entry.get(), &status);
    if (S_ISLNK(status.st_mode)) {
      archive_entry_copy_symlink(entry.get(), fs::read_symlink(source).c_str());
    } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      // Sockets, pipes and devices end here, before a header for them reaches the archive.
      throw std::runtime_error("Cannot zip " + source.string() + ": only folders, files and links fit in a bundle.");
    }
    check(archive_write_header(writer_.get(), entry.get()));
    // The data belongs to the header written just before it. Folders and links have no content to
    // copy.
    if (S_ISREG(status.st_mode)) copyContent(source);
  }

  // Closing writes the zip's closing directory. Left to the deleter, a failure at this point would
  // go unnoticed.
  void finish() { check(archive_write_close(writer_.get())); }

 private:
  void copyContent(const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + source.string() + ".");
    while (in) {
      in.read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
      const auto count = static_cast<std::size_t>(in.gcount());
      // The call returns a byte count or a negative code, so any negative result is passed on as
      // fatal to make check() throw.
      if (count > 0 && archive_write_data(writer_.get(), chunk_.data(), count) < 0) check(ARCHIVE_FATAL);
    }
    if (in.bad()) throw std::runtime_error("Cannot read " + source.string() + ".");
  }

  void check(int status) {
    // libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30. Warnings
    // are accepted and the last two throw.
    if (status >= ARCHIVE_WARN) return;
    const char* reason = archive_error_string(writer_.get());
    throw std::runtime_error("Cannot write the zip archive " + archivePath_.string() + ": " +
                             (reason ? reason : "libarchive failed") + ".");
  }

  Writer writer_;
  fs::path archivePath_;
  std::vector<char> chunk_ = std::vector<char>(1 << 20);
};

}  // namespace

void zipFolder(const fs::path& folder, const fs::path& archive) {
  fs::path root = fs::absolute(folder).lexically_normal();
  // "/tmp/Lumafen.app/" has an empty last component; its parent path is "/tmp/Lumafen.app", which
  // gives the top folder its name.
  if (!root.has_filename()) root = root.parent_path();
  // symlink_status() does not follow links, so a link to a folder is refused as the root.
  if (!fs::is_directory(fs::symlink_status(root)))
    throw std::runtime_error("The app bundle " + folder.string() + " is not a folder.");

  // Sorted, so the same folder always gives the same archive layout.
  std::vector<fs::path> members;
  // The iterator lists links to folders but does not enter them. The list is complete before the
  // Zipper creates its output, so a new archive inside the folder does not pack itself.
  for (const auto& item : fs::recursive_directory_iterator(root)) members.push_back(item.path());
  // Paths compare component by component, which puts a folder ahead of its contents.
  std::sort(members.begin(), members.end());

  const std::string top = root.filename().string();
  Zipper zipper(archive);
  zipper.add(root, top + "/");
  for (const auto& member : members) {
    std::string name = top + "/" + member.lexically_relative(root).generic_string();
    // The trailing slash marks a folder entry; a link to a folder gets none because its own type
    // is tested.
    if (fs::is_directory(fs::symlink_status(member))) name += "/";
    zipper.add(member, name);
  }
  zipper.finish();
}

}  // namespace lumafen::store
