#include "fetch/download.h"

#include <memory>
#include <semaphore>

#include "core/settings.h"
#include "core/describe.h"
#include "core/failure.h"
#include "core/text.h"
#include "core/byte_count.h"
#include "fetch/sha256.h"
#include "fetch/transfer_rules.h"
#include "platform/files.h"
#include "platform/url_session.h"

namespace lumafen {

namespace {

constexpr std::int64_t kRoomCheckStep = 1 << 20;

/// Receives one download's calls on the session's transfer thread and records its
/// outcome. `failure` is written only there, always before `done` is signalled, and
/// read by `download` only after its wait.
class Downloader final : public platform::DownloadDelegate {
 public:
  Downloader(std::string target, std::string mirror, ProgressCallback progress, LengthCallback announced)
      : target(std::move(target)),
        mirror(std::move(mirror)),
        progress(std::move(progress)),
        announced(std::move(announced)) {}

  void willReceive(std::int64_t expected) override {
    refuseOn([&] {
      if (static_cast<std::uint64_t>(expected) > most) throw archiveTooLarge(most);
      if (announced) announced(expected, 0);
    });
  }

  void didWriteData(std::int64_t, std::int64_t totalWritten, std::int64_t totalExpected) override {
    if (totalExpected <= 0) {
      // No length announced: the limit and the room are checked as the file grows.
      refuseOn([&] {
        if (static_cast<std::uint64_t>(totalWritten) > most) throw archiveTooLarge(most);
        if (announced && totalWritten >= nextRoomCheck) {
          nextRoomCheck = totalWritten + kRoomCheckStep;
          announced(totalWritten, totalWritten);
        }
      });
      return;
    }
    if (progress) progress(Transferred{totalWritten, totalExpected});
  }

  void didFinishDownloading(const std::optional<platform::Response>& response, const std::string& temporaryFile,
                            const platform::Sha256Digest& digest) override {
    if (response && response->isHttp && response->statusCode != 200) {
      const std::string status = std::to_string(response->statusCode);
      failure = std::make_exception_ptr(
          Failure(mirror.empty()
                      ? fill(text("The download answered %s. Try again later."), {status})
                      : fill(text("The mirror %s answered %s to the download. Check the mirror, or ask its administrator."),
                             {platform::withoutUserPart(mirror), status}),
                  platform::proxyAnswerNote(*response)));
      return;
    }
    try {
      platform::removeAll(target);
    } catch (const PlatformError&) {
      // The move below reports whatever is still in the way.
    }
    try {
      platform::moveItem(temporaryFile, target);
      sha256 = hexDigest(digest);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  void didComplete(std::exception_ptr error) override {
    if (refused) {
      failure = refused;
    } else if (error) {
      failure = std::make_exception_ptr(unfinishedTransfer(mirror, error));
    }
    done.release();
  }

  /// Runs `check`; what it raises is the caller's own verdict, passed on as it is
  /// rather than as a broken transfer.
  template <typename Check>
  void refuseOn(Check check) {
    try {
      check();
    } catch (...) {
      refused = std::current_exception();
      throw;
    }
  }

  const std::string target;
  /// The mirror the file comes from; empty for the store.
  const std::string mirror;
  const ProgressCallback progress;
  const LengthCallback announced;
  const std::uint64_t most = settings().maxArchiveBytes;
  /// Without an announced length: the length at which the room is looked at next.
  std::int64_t nextRoomCheck = kRoomCheckStep;
  /// What `announced` raised, if it did.
  std::exception_ptr refused;
  /// The last error recorded; absent means success.
  std::exception_ptr failure;
  /// The SHA-256 of the file put at `target`, set with it.
  std::string sha256;
  std::counting_semaphore<1> done{0};
};

}  // namespace

Failure archiveTooLarge(std::uint64_t most) {
  // TRANSLATORS: %s is a size such as "4 GiB"; LUMAFEN_MAX_ARCHIVE_SIZE is a name: keep it.
  return Failure(fill(text("The download is larger than %s, the most the installer takes. If the release is "
                           "really that large, set LUMAFEN_MAX_ARCHIVE_SIZE to a larger size."),
                      {binaryBytes(most)}));
}

std::string download(const Source& from, const std::string& to, const ProgressCallback& progress,
                     const LengthCallback& announced) {
  return download(from, to, progress, kTransferTimeout, announced);
}

std::string download(const Source& from, const std::string& to, const ProgressCallback& progress,
                     std::chrono::milliseconds timeout, const LengthCallback& announced) {
  if (!settings().unreadableMaxArchiveSize.empty())
    // TRANSLATORS: LUMAFEN_MAX_ARCHIVE_SIZE and the units K, M, G, T are names: keep them.
    throw Failure(fill(text("LUMAFEN_MAX_ARCHIVE_SIZE is %s, which isn't a size. Write a number of bytes, "
                            "optionally followed by K, M, G or T."),
                       {settings().unreadableMaxArchiveSize}));
  auto downloader = std::make_shared<Downloader>(to, from.mirror, progress, announced);
  // The body is kept beside its destination: moved there by a rename, and inside
  // whatever folder the caller cleans up (the install's workspace). Without that
  // folder it goes to the temporary folder, and the final move reports the problem.
  const auto slash = to.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : to.substr(0, slash ? slash : 1);
  if (platform::kindOf(folder) != platform::ItemKind::folder) folder.clear();
  platform::DownloadSession session(downloader, folder);

  platform::Request request;
  request.url = from.url;
  // Only what the store's digest will check may come over plain http from any host.
  request.plainHttpAnywhere = !from.mirror.empty();
  request.headers = {{"User-Agent", settings().userAgent}};
  request.timeout = timeout;
  request.minimumRate = kLeastRate;
  session.startDownload(request);

  downloader->done.acquire();
  session.finishTasksAndInvalidate();
  if (downloader->failure) std::rethrow_exception(downloader->failure);
  return downloader->sha256;
}

}  // namespace lumafen
