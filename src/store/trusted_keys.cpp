/*
 * Gathers public keys from the built-in text first, then from the files of a folder, both read by
 * keysFromText. An unreadable built-in text throws, while a bad file is skipped whole with a note
 * and the remaining files are still read.
 */
#include "store/trusted_keys.h"

#include <algorithm>

#include "core/failure.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/admin_files.h"
#include "platform/signature.h"
#include "signing_config.h"

namespace lumafen {

namespace {

void addOnce(std::vector<PublicKey>& keys, const PublicKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

/// `line` without a comment that follows its value ("KEY  # the maker's"). No
/// base64 character is "#", so a key never holds one.
std::string withoutComment(const std::string& line) {
  const auto value = line.substr(0, line.find('#'));
  // "KEY  # x" is cut to "KEY  ", whose last non-blank is at index 2, so 3 characters stay. When
  // only blanks are left the search gives npos, and npos + 1 wraps to 0, an empty result.
  return value.substr(0, value.find_last_not_of(" \t") + 1);
}

}  // namespace

std::optional<std::vector<PublicKey>> keysFromText(const std::string& text) {
  std::vector<PublicKey> keys;
  for (const std::string& line : settingLines(text)) {
    const auto bytes = platform::fromBase64(withoutComment(line));
    // The exact size keeps the copy below within the fixed array. One bad line discards the keys
    // already read too.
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

  std::string firstRefused;
  for (const auto& file : platform::rootOnlyFiles(folder)) {
    std::string refusal = file.refusal;
    std::optional<std::vector<PublicKey>> keys;
    if (refusal.empty()) {
      keys = keysFromText(file.content);
      if (!keys) refusal = text("a line in it is not a public key");
      else if (keys->empty()) refusal = text("it holds no key");
    }
    if (!refusal.empty()) {
      trusted.notes.push_back(fill(text("Ignored the trusted keys in %s: %s."), {file.path, refusal}));
      // TRANSLATORS: the first %s is a file, the second why it was ignored ("it isn't owned by root").
      if (firstRefused.empty())
        firstRefused = fill(text("No release can be installed until the trusted keys in %s are mended: %s."),
                            {file.path, refusal});
      // `keys` may be nullopt here, so the loop below must not be reached.
      continue;
    }
    for (const auto& key : *keys) addOnce(trusted.keys, key);
  }
  // A single key from any source leaves `refusal` empty, and the ignored files then show only in
  // `notes`.
  if (trusted.keys.empty()) trusted.refusal = firstRefused;
  return trusted;
}

TrustedKeys loadTrustedKeys() {
  return trustedKeysFrom(build::kBuiltInTrustedKeys, platform::trustedKeysFolder());
}

}  // namespace lumafen
