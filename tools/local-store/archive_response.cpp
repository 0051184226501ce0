#include "archive_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "connection.h"

namespace lumafen::store {

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::chrono::seconds kStallLimit{120};
constexpr std::chrono::seconds kDeliveryLimit{30};

/// The open archive and the one chunk buffer of a single answer.
class ArchiveReader {
 public:
  explicit ArchiveReader(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0)
      throw std::runtime_error("Cannot open the archive " + file.string() + ": " + std::strerror(errno) + ".");
    size_ = static_cast<std::uint64_t>(status.st_size);
  }
  ~ArchiveReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  std::uint64_t size() const { return size_; }

  /// Sends up to `most` bytes from `offset`; false when reading or sending fails.
  bool send(std::uint64_t offset, std::uint64_t most, httplib::DataSink& sink) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, kChunk));
    const ssize_t got = ::pread(fd_, chunk_.data(), want, static_cast<off_t>(offset));
    return got > 0 && sink.write(chunk_.data(), static_cast<std::size_t>(got));
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  std::vector<char> chunk_ = std::vector<char>(kChunk);
};

/// Plays out a reset or a stall once the fault point is reached; the caller then
/// ends the answer by returning false, which closes the connection.
void breakConnection(BodyFault fault) {
  Connection* connection = Connection::current();
  if (!connection) return;
  if (fault == BodyFault::dropAfter) connection->resetAfterDelivery(kDeliveryLimit);
  if (fault == BodyFault::stallAfter) connection->waitForClientToLeave(kStallLimit);
}

/// Whether the file of `size` bytes holds at least one byte of `range` as the
/// library reads a Range header (-1 for a bound left out).
bool satisfiable(const httplib::Range& range, std::uint64_t size) {
  if (range.first < 0) return range.second > 0 && size > 0;  // the last N bytes
  return static_cast<std::uint64_t>(range.first) < size &&
         (range.second < 0 || range.second >= range.first);
}

}  // namespace

void serveArchive(const Options& options, const std::filesystem::path& file, const httplib::Request& request,
                  httplib::Response& response) {
  auto reader = std::make_shared<ArchiveReader>(file);
  const std::uint64_t size = reader->size();
  const std::uint64_t limit = options.fault == BodyFault::none ? size : std::min(size, options.faultAfter);
  const BodyFault fault = limit < size ? options.fault : BodyFault::none;
  // An archive's address names its release and never serves other bytes, so any
  // cache may keep it for good.
  response.set_header("Cache-Control", "public, max-age=31536000, immutable");

  if (!options.noLength && request.ranges.size() == 1 && !satisfiable(request.ranges.front(), size)) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (options.noLength) {
    // A body without a length has no ranges: the whole archive, whatever was asked.
    response.status = 200;
    response.set_chunked_content_provider(
        "application/zip", [reader, limit, fault](size_t offset, httplib::DataSink& sink) {
          if (offset < limit) return reader->send(offset, limit - offset, sink);
          if (fault == BodyFault::none || fault == BodyFault::shortBody) {
            sink.done();
            return true;
          }
          breakConnection(fault);
          return false;
        });
    return;
  }
  // The status is left to the library: 200, or for one byte range 206 with its
  // Content-Range (the provider then asked for that range only), 416 for a range
  // the archive does not hold.
  response.set_content_provider(
      static_cast<std::size_t>(size), "application/zip",
      [reader, limit, fault](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset < limit) return reader->send(offset, std::min<std::uint64_t>(length, limit - offset), sink);
        breakConnection(fault);
        return false;
      });
}

}  // namespace lumafen::store
