#include "zip_reader.h"

#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "tool_error.h"

namespace ditto {
namespace {

// Reads large enough that system calls cost little beside inflating, small
// enough that one buffer per worker stays cheap.
constexpr std::size_t kBufferSize = 256 << 10;

void writeAll(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

}  // namespace

ZipReader::ZipReader(int fd, const std::string& name)
    : fd_(fd),
      name_(name),
      // Left uninitialised: pages are only touched by the reads that fill them.
      buffer_(new char[kBufferSize]),
      archive_(archive_read_new()) {
  if (!archive_) throw ToolError("can't extract " + name_ + ": out of memory");
  // Only the reader that works from the central directory: an archive that lacks
  // one is damaged, and entry sizes come from there rather than from the data.
  archive_read_support_format_zip_seekable(archive_);
  archive_read_set_read_callback(archive_, readCallback);
  archive_read_set_seek_callback(archive_, seekCallback);
  archive_read_set_skip_callback(archive_, skipCallback);
  archive_read_set_callback_data(archive_, this);
  if (archive_read_open1(archive_) != ARCHIVE_OK) {
    const char* text = archive_error_string(archive_);
    ToolError error = refusal("it is not a readable zip archive (" +
                              std::string(text && *text ? text : "unknown format") + ")");
    archive_read_free(archive_);
    throw error;
  }
}

ZipReader::~ZipReader() { archive_read_free(archive_); }

archive_entry* ZipReader::next() {
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(archive_, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  // Warnings count too: they report inconsistent headers or names.
  if (status != ARCHIVE_OK) throw archiveError();
  entry_ = entry;
  return entry;
}

void ZipReader::writeData(int fd, const std::string& path, std::uint64_t declaredSize) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(archive_, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    // A bad CRC arrives as a warning; it means damaged data all the same.
    if (status != ARCHIVE_OK) throw archiveError();
    // libarchive compares the size only once the data has ended, and then only
    // its low 32 bits: without this bound one small entry could fill the disk.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > declaredSize ||
        size > declaredSize - static_cast<std::uint64_t>(offset)) {
      const char* name = entry_ ? archive_entry_pathname(entry_) : nullptr;
      throw refusal("the entry " + quotedName(name ? name : "") + " holds more than the " +
                    std::to_string(declaredSize) + " bytes its header declares");
    }
    writeAll(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset), path);
  }
}

ToolError ZipReader::refusal(const std::string& reason) const {
  return ToolError("can't extract " + name_ + ": " + reason);
}

ToolError ZipReader::archiveError() const {
  const char* text = archive_error_string(archive_);
  std::string reason = text ? text : "";
  // Some of libarchive's messages end in a line break of their own.
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
    reason.pop_back();
  return refusal(reason.empty() ? "the archive is damaged" : reason);
}

la_ssize_t ZipReader::readCallback(archive* a, void* self, const void** buffer) {
  auto* reader = static_cast<ZipReader*>(self);
  for (;;) {
    ssize_t n = ::pread(reader->fd_, reader->buffer_.get(), kBufferSize, reader->position_);
    if (n >= 0) {
      reader->position_ += n;
      *buffer = reader->buffer_.get();
      return n;
    }
    if (errno != EINTR) {
      archive_set_error(a, errno, "%s", std::system_category().message(errno).c_str());
      return -1;
    }
  }
}

la_int64_t ZipReader::seekCallback(archive* a, void* self, la_int64_t offset, int whence) {
  auto* reader = static_cast<ZipReader*>(self);
  la_int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = reader->position_;
  } else if (whence == SEEK_END) {
    struct stat st {};
    if (::fstat(reader->fd_, &st) != 0) {
      archive_set_error(a, errno, "%s", std::system_category().message(errno).c_str());
      return ARCHIVE_FATAL;
    }
    base = st.st_size;
  }
  if (base + offset < 0) {
    archive_set_error(a, EINVAL, "seek before the start of the archive");
    return ARCHIVE_FATAL;
  }
  reader->position_ = static_cast<off_t>(base + offset);
  return reader->position_;
}

la_int64_t ZipReader::skipCallback(archive*, void* self, la_int64_t request) {
  static_cast<ZipReader*>(self)->position_ += request;
  return request;
}

bool isEmptyZip(int fd, const std::string& name) {
  // The end record: signature, two disk numbers, two entry counts, the central
  // directory's size and offset, and the length of the comment that follows.
  constexpr std::size_t kEndRecord = 22;
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw systemError("read", name, errno);
  if (status.st_size < static_cast<off_t>(kEndRecord) ||
      status.st_size > static_cast<off_t>(kEndRecord + 0xffff))
    return false;
  unsigned char record[kEndRecord];
  ssize_t n;
  while ((n = ::pread(fd, record, sizeof record, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) throw systemError("read", name, errno);
  if (n != static_cast<ssize_t>(sizeof record)) return false;
  static const unsigned char kSignature[] = {'P', 'K', 5, 6};
  if (!std::equal(std::begin(kSignature), std::end(kSignature), record)) return false;
  // Disk numbers, entry counts, directory size and offset: all zero.
  if (!std::all_of(record + 4, record + 20, [](unsigned char b) { return b == 0; })) return false;
  const std::size_t commentLength = record[20] | (record[21] << 8);
  return static_cast<off_t>(kEndRecord + commentLength) == status.st_size;
}

std::string quotedName(const std::string& name) {
  std::string text = "\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

}  // namespace ditto
