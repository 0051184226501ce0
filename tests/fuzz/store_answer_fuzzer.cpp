// Any bytes as the store's answer: releaseFromAnswer gives a Release or raises
// Failure. Any other exception, a crash, a leak or a hang is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/failure.h"
#include "core/release.h"
#include "platform/url_session.h"
#include "store/latest_release.h"

namespace {

constexpr const char* kLoopbackBase = "http://127.0.0.1:1";
constexpr const char* kRemoteBase = "https://store.example";

/// A release from a store that is not on this machine is only ever fetched over
/// https, one from the loopback store over https or from 127.0.0.1, and an answer
/// beyond the size limit is never read.
void readFor(const std::string& body, const char* arch, const char* base, bool remote) {
  try {
    lumafen::Release release = lumafen::releaseFromAnswer(body, arch, base);
    const bool secure = lumafen::platform::urlScheme(release.url) == "https";
    if (remote && !release.url.starts_with("https://")) std::abort();
    if (!secure && !lumafen::platform::isLoopbackHttp(release.url)) std::abort();
    if (body.size() > lumafen::kMaxAnswerSize) std::abort();
  } catch (const lumafen::Failure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* arch : {"x64", "arm64"}) {
    readFor(body, arch, kLoopbackBase, false);
    readFor(body, arch, kRemoteBase, true);
  }
  return 0;
}
