#include "platform/url_session.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "platform/curl_transfer_linux.h"
#include "platform/digest.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/leftovers.h"

namespace lumafen::platform {

namespace {

/// A data task's body, kept whole in memory (the transfer keeps it within the
/// request's limit).
class MemorySink : public BodySink {
 public:
  void write(const char* data, std::size_t size, std::int64_t) override { body.append(data, size); }
  std::string body;
};

/// A download's body in a file of its own in the temporary folder, written in large
/// batches. The file is removed when this object goes, unless it was moved away.
/// Every byte is hashed as it is written, so the digest is always that of the
/// file's contents: the file is only appended to, from its first byte, and whatever
/// would ever rewind or truncate it must start the digest over with it.
class TemporaryFileSink : public BodySink {
 public:
  TemporaryFileSink(DownloadDelegate& delegate, const std::string& folder) : delegate_(delegate) {
    leftover_.emplace([&] {
      std::string pattern = folder + "/lumafen-download-XXXXXX";
      fd_ = mkostemp(pattern.data(), O_CLOEXEC);
      if (fd_ < 0) throw fileError(text("Couldn't create a temporary file in %s"), folder, errno);
      return path_ = pattern;
    });
    batch_.reserve(kDownloadBufferSize);
  }

  ~TemporaryFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  TemporaryFileSink(const TemporaryFileSink&) = delete;
  TemporaryFileSink& operator=(const TemporaryFileSink&) = delete;

  void write(const char* data, std::size_t size, std::int64_t expected) override {
    if (written_ == 0) {
      if (expected > 0) delegate_.willReceive(expected);
      checkRoomFor(expected);
    }
    if (batch_.size() + size > batch_.capacity()) flush();
    if (size >= batch_.capacity()) {
      writeAll(data, size);
    } else {
      batch_.insert(batch_.end(), data, data + size);
    }
    written_ += static_cast<std::int64_t>(size);
    delegate_.didWriteData(static_cast<std::int64_t>(size), written_, expected);
  }

  /// Writes what is still gathered and closes the file; raises when either fails.
  /// Gives the SHA-256 of the whole file; the sink takes no more writes afterwards.
  Sha256Digest finish() {
    flush();
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw fileError(text("Couldn't write %s"), path_, errno);
    return sha256_.finish();
  }

  const std::string& path() const { return path_; }

 private:
  // A body announced larger than the space left would only fill the disk and fail.
  void checkRoomFor(std::int64_t expected) const {
    struct statvfs space {};
    if (expected <= 0 || fstatvfs(fd_, &space) != 0) return;
    const auto available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    if (static_cast<std::uint64_t>(expected) > available)
      throw fileError(fill(text("Couldn't keep %s bytes in %s"), {std::to_string(expected), path_}), "", ENOSPC);
  }

  void flush() {
    writeAll(batch_.data(), batch_.size());
    batch_.clear();
  }

  void writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t done = ::write(fd_, data, size);
      if (done < 0) {
        if (errno == EINTR) continue;
        throw fileError(text("Couldn't write %s"), path_, errno);
      }
      sha256_.update(data, static_cast<std::size_t>(done));
      data += done;
      size -= static_cast<std::size_t>(done);
    }
  }

  DownloadDelegate& delegate_;
  int fd_ = -1;
  std::string path_;
  std::optional<Leftover> leftover_;
  std::vector<char> batch_;
  std::int64_t written_ = 0;
  /// Of the bytes in the file so far, in the file's order.
  Sha256 sha256_;
};

// Thread entry of a download: the delegate's calls in their order, the completion
// exactly once and last whatever happens.
void runDownload(DownloadDelegate& delegate, const Request& request, const std::string& folder) {
  std::exception_ptr error;
  try {
    TemporaryFileSink file(delegate, folder.empty() ? temporaryFolder() : folder);
    TransferOutcome outcome = runTransfer(request, file, true);
    if (outcome.error) std::rethrow_exception(outcome.error);
    const Sha256Digest sha256 = file.finish();
    delegate.didFinishDownloading(outcome.response, file.path(), sha256);
  } catch (...) {
    error = std::current_exception();
  }
  try {
    delegate.didComplete(error);
  } catch (...) {
    // The completion is the delegate's last word; nobody is left to tell.
  }
}

}  // namespace

DataTask startDataTask(const Request& request, DataCompletion completion) {
  return DataTask(std::thread([request, completion = std::move(completion)] {
    std::optional<std::string> body;
    TransferOutcome outcome;
    try {
      MemorySink sink;
      outcome = runTransfer(request, sink, false);
      if (!outcome.error) body = std::move(sink.body);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    try {
      completion(std::move(body), std::move(outcome.response), outcome.error);
    } catch (...) {
      // Thread entry: an escaping exception would end the process.
    }
  }));
}

struct DownloadSession::State {
  std::shared_ptr<DownloadDelegate> delegate;
  std::string folder;
  std::thread transfer;
  bool started = false;
};

DownloadSession::DownloadSession(std::shared_ptr<DownloadDelegate> delegate, std::string folder)
    : state_(std::make_unique<State>()) {
  if (!delegate) throw std::invalid_argument("A download session needs a delegate");
  state_->delegate = std::move(delegate);
  state_->folder = std::move(folder);
}

DownloadSession::~DownloadSession() { finishTasksAndInvalidate(); }

void DownloadSession::startDownload(const Request& request) {
  if (!state_->delegate) throw std::logic_error("The download session was invalidated");
  if (state_->started) throw std::logic_error("The download session already ran its download");
  state_->transfer = std::thread(
      [delegate = state_->delegate, request, folder = state_->folder] { runDownload(*delegate, request, folder); });
  state_->started = true;
}

void DownloadSession::finishTasksAndInvalidate() {
  if (state_->transfer.joinable()) state_->transfer.join();
  state_->delegate.reset();
}

namespace {

/// A kept connection's body, handed on to its caller's functions.
class ForwardingSink : public BodySink {
 public:
  ForwardingSink(const KeptConnection::Answered& answered, const KeptConnection::Received& received)
      : answered_(answered), received_(received) {}
  void answered(const Response& response) override {
    if (answered_) answered_(response);
  }
  void write(const char* data, std::size_t size, std::int64_t) override {
    if (received_) received_(data, size);
  }

 private:
  const KeptConnection::Answered& answered_;
  const KeptConnection::Received& received_;
};

}  // namespace

struct KeptConnection::State {
  KeptHandles handles;
};

KeptConnection::KeptConnection() : state_(std::make_unique<State>()) {}
KeptConnection::~KeptConnection() = default;

Response KeptConnection::run(const Request& request, const Answered& answered, const Received& received) {
  ForwardingSink sink(answered, received);
  TransferOutcome outcome = runTransfer(request, sink, true, &state_->handles);
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.response.value_or(Response{});
}

}  // namespace lumafen::platform
