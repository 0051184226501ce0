// Writing: every entry goes to the folder and the archive in the same pass, so
// nothing is read back.

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bundle.hpp"

namespace bundle {

namespace {

// Lets a unique_ptr release the entry through libarchive, so the header is freed even when a throw
// leaves `add` halfway.
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Stamps access and modification time alike. Because symlinks are not followed, a link gets the
// time itself and its target is neither changed nor required to exist.
void setTime(const std::string& path) {
  const timespec times[2] = {{kTime, 0}, {kTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failSystem("set the time of", path);
}

}  // namespace

// Reads errno, so it must be called straight after the system call that failed.
[[noreturn]] void failSystem(const std::string& what, const std::string& path) {
  throw std::runtime_error("can't " + what + " " + path + ": " + std::strerror(errno));
}

// An empty `folder` means archive only: `add` then skips the disk and `finishFolder` does nothing.
// The format has to be set before the archive is opened.
BundleWriter::BundleWriter(std::filesystem::path folder, const std::filesystem::path& zip,
                           const Vocabulary& vocabulary)
    : folder_(std::move(folder)), zipPath_(zip.string()), vocabulary_(vocabulary), writer_(archive_write_new()),
      chunk_(std::make_unique_for_overwrite<char[]>(kChunk)) {
  if (!writer_) throw std::runtime_error("libarchive can't start a zip writer");
  check(archive_write_set_format_zip(writer_.get()));
  check(archive_write_open_filename(writer_.get(), zipPath_.c_str()));
}

// Parents must be added before their children, since mkdir creates one level only.
void BundleWriter::add(const Entry& entry) {
  const std::string path = folder_.empty() ? std::string() : (folder_ / entry.path).string();
  std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
  archive_entry_copy_pathname(header.get(), entry.path.c_str());
  archive_entry_set_perm(header.get(), entry.mode);
  archive_entry_set_mtime(header.get(), kTime, 0);
  switch (entry.kind) {
    case Entry::folder:
      // Mode and time are not settled here: the umask can cut the mode, and each child created
      // later changes the folder's time.
      if (!path.empty() && ::mkdir(path.c_str(), entry.mode) != 0) failSystem("create", path);
      archive_entry_set_filetype(header.get(), AE_IFDIR);
      check(archive_write_header(writer_.get(), header.get()));
      ++folders;
      break;
    case Entry::link:
      if (!path.empty()) {
        if (::symlink(entry.target.c_str(), path.c_str()) != 0) failSystem("create", path);
        setTime(path);
      }
      archive_entry_set_filetype(header.get(), AE_IFLNK);
      archive_entry_copy_symlink(header.get(), entry.target.c_str());
      check(archive_write_header(writer_.get(), header.get()));
      ++links;
      break;
    case Entry::file:
      archive_entry_set_filetype(header.get(), AE_IFREG);
      // The size goes out in the header ahead of the content, so `entry.size` must match what
      // `generate` delivers.
      archive_entry_set_size(header.get(), static_cast<la_int64_t>(entry.size));
      check(archive_write_header(writer_.get(), header.get()));
      writeFile(entry, path);
      ++files;
      bytes += entry.size;
      break;
  }
}

// Call this once the folder's last child exists; creating another one afterwards would move its
// time again.
void BundleWriter::finishFolder(const Entry& folder) const {
  if (folder_.empty()) return;
  const std::string path = (folder_ / folder.path).string();
  // The umask must not change the modes the archive records.
  if (::chmod(path.c_str(), folder.mode) != 0) failSystem("set the mode of", path);
  setTime(path);
}

// Closing writes the zip's central directory, so an error here means an incomplete archive.
void BundleWriter::close() { check(archive_write_close(writer_.get())); }

void BundleWriter::writeFile(const Entry& entry, const std::string& path) {
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode);
    if (fd < 0) failSystem("create", path);
  }
  generate(entry, vocabulary_, chunk_.get(), [&](const char* data, std::size_t size) {
    // write may take less than it was given: if 4 of 10 bytes go out, the next turn offers the 6
    // from `data + 4`. An interrupted call is repeated with `done` unchanged.
    for (std::size_t done = 0; fd >= 0 && done < size;) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failSystem("write", path);
      done += static_cast<std::size_t>(n);
    }
    // The result is a byte count or a negative code. Any negative one is passed on as fatal,
    // because `check` would let a mere warning through.
    if (archive_write_data(writer_.get(), data, size) < 0) check(ARCHIVE_FATAL);
  });
  if (fd < 0) return;
  // The umask must not change the modes the archive records.
  if (::fchmod(fd, entry.mode) != 0) failSystem("set the mode of", path);
  // Some file systems report a failed write only at close. The time comes last, since writing
  // changes it.
  if (::close(fd) != 0) failSystem("write", path);
  setTime(path);
}

// libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30, so warnings
// pass and the last two throw.
void BundleWriter::check(int status) const {
  if (status >= ARCHIVE_WARN) return;
  const char* reason = archive_error_string(writer_.get());
  throw std::runtime_error("can't write " + zipPath_ + ": " + (reason ? reason : "libarchive failed"));
}

}  // namespace bundle
