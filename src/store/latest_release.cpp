#include "store/latest_release.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/settings.h"
#include "core/failure.h"
#include "core/text.h"
#include "platform/url_session.h"
#include "store/sync_data.h"
#include "store/signature_check.h"

namespace lumafen {

namespace {

using Json = nlohmann::json;

constexpr const char* kReleasePath = "/api/v1/plugins/lumafen-store/collect/app-version";
constexpr std::chrono::seconds kStoreTimeout{30};
/// The whole exchange, from connecting to the answer's last byte, redirects and
/// informational answers included.
constexpr std::chrono::seconds kStoreDeadline{60};

constexpr const char* kBadStoreAddress = textMark("The store address in LUMAFEN_STORE_URL isn't a valid URL.");
constexpr const char* kCantReach =
    textMark("Can't reach the Lumafen Store. Check your internet connection and try again.");
constexpr const char* kUnreadable = textMark("The Lumafen Store sent an answer the installer can't read.");
constexpr const char* kPaused = textMark("Downloads are paused right now. Try again later.");
constexpr const char* kNoBuild = textMark("The latest release has no build for this Mac yet.");
constexpr const char* kManifestUnsigned =
    textMark("The release's list of files isn't signed, so the whole archive is downloaded.");

/// The member `name` of `object` when it is a text equal to `expected`.
bool textIs(const Json& object, const char* name, const std::string& expected) {
  auto member = object.find(name);
  return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

/// The member `name` of `object` when it is a text.
const std::string* textMember(const Json& object, const char* name) {
  auto member = object.find(name);
  return member != object.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

/// The length in characters as the store's clients count them (UTF-16 units), so a
/// checksum text is judged by its characters, not its bytes.
std::size_t characterCount(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char byte : utf8) {
    if ((byte & 0xC0) != 0x80) ++count;
    if (byte >= 0xF0) ++count;
  }
  return count;
}

/// Each value of an answer costs memory well beyond its bytes (a "[" is a whole
/// array), so the reader stops at a depth and a count no real answer comes near.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxValues = 65536;
struct ShapeTooLarge {};

/// A reader's callback that counts values and raises `ShapeTooLarge` beyond the bounds.
Json::parser_callback_t boundedShape() {
  return [values = std::size_t{0}](int depth, Json::parse_event_t event, Json&) mutable {
    using Event = Json::parse_event_t;
    const bool startsValue = event == Event::value || event == Event::object_start || event == Event::array_start;
    if (depth > kMaxDepth || (startsValue && ++values > kMaxValues)) throw ShapeTooLarge{};
    return true;
  };
}

std::string asciiLowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// Where a URL of the answer leads: an address beginning with "https://" as it
/// is, any other joined to the store's address; https, or plain http from a store
/// on the loopback address to that address, judged from both addresses as parsed,
/// never from how their texts begin. nullopt for any other.
std::optional<std::string> fetchAddress(const std::string& url, const std::string& storeBase) {
  std::string address = url.starts_with("https://") ? url : storeBase + url;
  auto scheme = platform::urlScheme(address);
  if (!scheme) return std::nullopt;
  const bool loopback = platform::isLoopbackHttp(storeBase) && platform::isLoopbackHttp(address);
  if (*scheme != "https" && !loopback) return std::nullopt;
  return address;
}

bool isHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

/// The asset's optional "manifest" member: nullopt when absent; when present, an
/// object of exactly a "url" that fetchAddress takes and a "sha256" of 64
/// hexadecimal digits, else the answer is unreadable.
std::optional<ManifestRef> manifestOf(const Json& asset, const std::string& storeBase) {
  const auto member = asset.find("manifest");
  if (member == asset.end()) return std::nullopt;
  const std::string* url = member->is_object() ? textMember(*member, "url") : nullptr;
  const std::string* sha256 = member->is_object() ? textMember(*member, "sha256") : nullptr;
  if (!url || !sha256 || member->size() != 2 || sha256->size() != 64 || !isHex(*sha256))
    throw Failure(text(kUnreadable));
  const std::optional<std::string> address = fetchAddress(*url, storeBase);
  if (!address) throw Failure(text(kUnreadable));
  return ManifestRef{.url = *address, .sha256 = asciiLowerCase(*sha256)};
}

}  // namespace

Release latestRelease(const std::string& arch) {
  const Settings& current = settings();
  // A key folder that names something but gave no key: no release is trusted.
  if (!current.keysRefusal.empty()) throw Failure(current.keysRefusal);
  platform::Request request;
  request.url = current.storeBase + kReleasePath;
  if (!platform::urlScheme(request.url)) throw Failure(text(kBadStoreAddress));
  request.method = "POST";
  request.timeout = kStoreTimeout;
  request.deadline = kStoreDeadline;
  // An origin is scheme, host and port: never a user name or password, which would
  // travel on to wherever a redirect leads.
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Origin", platform::urlOrigin(current.storeBase).value_or("")},
                     {"User-Agent", current.userAgent}};
  request.body = "{}";
  request.maxAnswerSize = kMaxAnswerSize;

  std::string body;
  try {
    body = syncData(request);
  } catch (const platform::BodyTooLarge&) {
    throw Failure(text(kUnreadable));
  } catch (const Failure&) {
    throw;
  } catch (const platform::TransportError& error) {
    throw Failure(text(kCantReach), error.reason);
  } catch (const std::exception& error) {
    throw Failure(text(kCantReach), error.what());
  } catch (...) {
    throw Failure(text(kCantReach));
  }
  return releaseFromAnswer(body, arch, current.storeBase, current.trustedKeys);
}

Release releaseFromAnswer(const std::string& body, const std::string& arch, const std::string& storeBase,
                          const std::vector<PublicKey>& trusted) {
  if (body.size() > kMaxAnswerSize) throw Failure(text(kUnreadable));
  // Invalid UTF-8 inside a text is a parse error of its own for this reader.
  Json answer;
  try {
    answer = Json::parse(body, boundedShape(), /*allow_exceptions=*/false);
  } catch (const ShapeTooLarge&) {
    throw Failure(text(kUnreadable));
  }
  if (!answer.is_object()) throw Failure(text(kUnreadable));

  auto payload = answer.find("payload");
  const Json& root = payload != answer.end() && payload->is_object() ? *payload : answer;

  if (auto paused = root.find("downloadsPaused");
      paused != root.end() && paused->is_boolean() && paused->get<bool>())
    throw Failure(text(kPaused));

  static const Json kNoAssets = Json::array();
  const Json* assets = &kNoAssets;
  if (auto list = root.find("assets"); list != root.end() && list->is_array()) {
    bool allObjects = std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); });
    if (allObjects) assets = &*list;
  }

  auto chosen = std::find_if(assets->begin(), assets->end(), [&](const Json& asset) {
    return textIs(asset, "os", "macos") && textIs(asset, "arch", arch) && textIs(asset, "package", "app-zip");
  });
  if (chosen == assets->end()) throw Failure(text(kNoBuild));

  const std::string* url = textMember(*chosen, "url");
  const std::string* sha256 = textMember(*chosen, "sha256");
  if (!url || !sha256 || characterCount(*sha256) != 64) throw Failure(text(kNoBuild));

  const std::optional<std::string> address = fetchAddress(*url, storeBase);
  if (!address) throw Failure(text(kNoBuild));

  const std::string* version = textMember(root, "currentVersion");
  Release release{.version = version ? *version : std::string(),
                  .url = *address,
                  .sha256 = asciiLowerCase(*sha256),
                  .manifest = manifestOf(*chosen, storeBase),
                  .manifestNote = {}};
  if (!trusted.empty()) {
    std::optional<std::string> signature;
    if (auto member = chosen->find("signature"); member != chosen->end())
      signature = member->is_string() ? member->get<std::string>() : std::string();
    SignedRelease signedRelease{.version = release.version, .arch = arch, .sha256 = release.sha256};
    if (release.manifest) {
      // The manifest is used only under the signature (v2). A v1 signature still
      // vouches for the archive, so the release is installed whole, as before
      // manifests, and the manifest set aside with a note.
      signedRelease.manifestSha256 = release.manifest->sha256;
      try {
        checkSignature(signedRelease, signature, trusted);
        return release;
      } catch (const Failure&) {
        signedRelease.manifestSha256.clear();
      }
      checkSignature(signedRelease, signature, trusted);
      release.manifest.reset();
      release.manifestNote = text(kManifestUnsigned);
      return release;
    }
    checkSignature(signedRelease, signature, trusted);
  }
  return release;
}

}  // namespace lumafen
