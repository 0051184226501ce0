/*
 * Gathers the public keys a release may be signed with and refuses a release none of them signed.
 * Built-in text and administrators' files go through the same line parser and merge into one list
 * without repeats. The signature check takes that list as an argument and reads no files itself,
 * so the keys must be loaded first; an empty list turns the check off.
 */
#include "store/trusted_keys.h"

#include <algorithm>
#include <cstdlib>

#include "core/failure.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/admin_files.h"
#include "platform/signature.h"
#include "signing_config.h"

namespace lumafen {

namespace {

constexpr const char* kSystemFolder = "/etc/lumafen-setup/trusted-keys.d";
constexpr const char* kTestFolderVariable = "LUMAFEN_TEST_TRUSTED_KEYS_DIR";

// Keeps the first occurrence, so a key both built in and in a file stays at its built-in place.
void addOnce(std::vector<PublicKey>& keys, const PublicKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// True for an empty text as well, so the caller has to test the length itself.
bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::vector<PublicKey>> keysFromText(const std::string& text) {
  std::vector<PublicKey> keys;
  for (const std::string& line : settingLines(text)) {
    const auto bytes = platform::fromBase64(line);
    // One bad line discards the keys already read from the text. A text without key lines gives an
    // empty list, which is not a failure.
    if (!bytes || bytes->size() != PublicKey{}.size()) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

TrustedKeys trustedKeysFrom(const std::string& builtIn, const std::string& folder) {
  TrustedKeys trusted;
  const auto own = keysFromText(builtIn);
  if (!own) throw Failure(text("The keys built into this installer can't be read."));
  for (const auto& key : *own) addOnce(trusted.keys, key);

  for (const auto& file : platform::rootOnlyFiles(folder)) {
    std::string refusal = file.refusal;
    std::optional<std::vector<PublicKey>> keys;
    if (refusal.empty()) {
      keys = keysFromText(file.content);
      if (!keys) refusal = text("a line in it is not a public key");
    }
    if (!refusal.empty()) {
      trusted.notes.push_back(fill(text("Ignored the trusted keys in %s: %s."), {file.path, refusal}));
      continue;
    }
    // `keys` holds a value here, since a failed parse set `refusal` and left through the
    // `continue` above.
    for (const auto& key : *keys) addOnce(trusted.keys, key);
  }
  return trusted;
}

std::string trustedKeysFolder() {
  if constexpr (build::kTestKeysFolderVariable) {
    // A variable that is set but empty still counts as set and gives an empty folder name.
    if (const char* folder = std::getenv(kTestFolderVariable)) return folder;
  }
  return kSystemFolder;
}

TrustedKeys loadTrustedKeys() { return trustedKeysFrom(build::kBuiltInTrustedKeys, trustedKeysFolder()); }

void checkSignature(const SignedRelease& release, const std::optional<std::string>& signature,
                    const std::vector<PublicKey>& trusted) {
  if (trusted.empty()) return;
  if (!signature) throw Failure(text("The latest release isn't signed. This installer only installs releases signed by their maker."));
  const auto bytes = platform::fromBase64(*signature);
  if (!bytes || bytes->size() != kSignatureSize)
    throw Failure(text(
        "The latest release's signature can't be read. This installer only installs releases signed by their maker."));
  // Only a digest can end the message, so the message reads one way only, whatever the version holds.
  const std::string message = signedMessage(release);
  // The length is in bytes, while `releaseFromAnswer` counts characters: 63 digits and an "é" are
  // 64 characters there but 65 bytes here, and are refused before any key is tried.
  const bool byTrustedKey = release.sha256.size() == 64 && isLowerHex(release.sha256) &&
                            std::any_of(trusted.begin(), trusted.end(), [&](const PublicKey& key) {
                              return platform::ed25519Verifies(key, message, *bytes);
                            });
  if (!byTrustedKey)
    throw Failure(text("The latest release isn't signed by a key this installer trusts. This installer only "
                       "installs releases signed by their maker."));
}

}  // namespace lumafen
