// Any bytes as the store's answer: releaseFromAnswer gives a Release or raises
// Failure, with and without a trusted key. Any other exception, a crash, a leak
// or a hang is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/release.h"
#include "core/release_signature.h"
#include "platform/url_session.h"
#include "store/latest_release.h"

namespace {

constexpr const char* kLoopbackBase = "http://127.0.0.1:1";
constexpr const char* kRemoteBase = "https://store.example";

/// The public key of the protocol document's worked example, which signs one of the seeds.
const std::vector<lumafen::PublicKey> kTrusted{{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a}};

bool same(const lumafen::Release& a, const lumafen::Release& b) {
  return a.version == b.version && a.url == b.url && a.sha256 == b.sha256;
}

/// A release from a store that is not on this machine is only ever fetched over
/// https, one from the loopback store over https or from 127.0.0.1, and an answer
/// beyond the size limit is never read.
/// A trusted key only ever refuses: a release it lets through reads the same without it.
void readFor(const std::string& body, const char* arch, const char* base, bool remote) {
  try {
    lumafen::Release release = lumafen::releaseFromAnswer(body, arch, base);
    const bool secure = lumafen::platform::urlScheme(release.url) == "https";
    if (remote && !release.url.starts_with("https://")) std::abort();
    if (!secure && !lumafen::platform::isLoopbackHttp(release.url)) std::abort();
    if (body.size() > lumafen::kMaxAnswerSize) std::abort();
  } catch (const lumafen::Failure&) {
  }
  try {
    lumafen::Release release = lumafen::releaseFromAnswer(body, arch, base, kTrusted);
    if (!same(release, lumafen::releaseFromAnswer(body, arch, base))) std::abort();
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
