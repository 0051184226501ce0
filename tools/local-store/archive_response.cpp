#include "archive_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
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

/// A decimal number of digits only, without overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<ByteRange> requestedRange(const std::string& header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const std::string_view spec = std::string_view(header).substr(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = decimal(spec.substr(0, dash));
  const auto last = decimal(spec.substr(dash + 1));
  if (!first) {
    // "-N": the last N bytes; N = 0 asks for nothing.
    if (!last || dash != 0) return std::nullopt;
    if (*last == 0 || size == 0) return ByteRange{};
    const std::uint64_t length = std::min(*last, size);
    return ByteRange{size - length, length};
  }
  if (dash + 1 < spec.size() && (!last || *last < *first)) return std::nullopt;
  if (*first >= size) return ByteRange{};
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return ByteRange{*first, end - *first + 1};
}

/// The whole body of `total` bytes with 200, whatever range was asked.
static std::optional<ByteRange> wholeAnswer(const httplib::Request& request, httplib::Response& response,
                                            std::uint64_t total) {
  const_cast<httplib::Request&>(request).ranges.clear();
  response.status = 200;
  return ByteRange{0, total};
}

std::optional<ByteRange> answerRange(const httplib::Request& request, httplib::Response& response,
                                    std::uint64_t total) {
  // The range is answered here, never by the HTTP library, whose own handling of
  // ranges keeps 200, passes unsatisfiable and multiple ranges on and names
  // ranges beyond the body.
  const_cast<httplib::Request&>(request).ranges.clear();
  std::optional<ByteRange> range;
  if (!request.has_header("If-Range")) range = requestedRange(request.get_header_value("Range"), total);
  response.set_header("Accept-Ranges", "bytes");
  if (range && range->length == 0) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(total));
    return std::nullopt;
  }
  response.status = range ? 206 : 200;
  if (!range) return ByteRange{0, total};
  response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                           std::to_string(range->first + range->length - 1) + "/" +
                                           std::to_string(total));
  return range;
}

void serveArchive(const Options& options, const std::filesystem::path& file, const httplib::Request& request,
                  httplib::Response& response) {
  auto reader = std::make_shared<ArchiveReader>(file);
  // A body without a length has no ranges: the whole archive, whatever was asked.
  const std::optional<ByteRange> range =
      options.noLength ? wholeAnswer(request, response, reader->size()) : answerRange(request, response, reader->size());
  if (!range) return;
  const std::uint64_t start = range->first;
  const std::uint64_t size = range->length;
  const std::uint64_t limit = options.fault == BodyFault::none ? size : std::min(size, options.faultAfter);
  const BodyFault fault = limit < size ? options.fault : BodyFault::none;
  // An archive's address names its release and never serves other bytes, so any
  // cache may keep it for good.
  response.set_header("Cache-Control", "public, max-age=31536000, immutable");

  if (options.noLength) {
    response.set_chunked_content_provider(
        "application/zip", [reader, start, limit, fault](size_t offset, httplib::DataSink& sink) {
          if (offset < limit) return reader->send(start + offset, limit - offset, sink);
          if (fault == BodyFault::none || fault == BodyFault::shortBody) {
            sink.done();
            return true;
          }
          breakConnection(fault);
          return false;
        });
    return;
  }
  response.set_content_provider(
      static_cast<std::size_t>(size), "application/zip",
      [reader, start, limit, fault](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset < limit)
          return reader->send(start + offset, std::min<std::uint64_t>(length, limit - offset), sink);
        breakConnection(fault);
        return false;
      });
}

}  // namespace lumafen::store
