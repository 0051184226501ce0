#pragma once
// The process-wide settings, written once at start-up before anything else runs
// and only read afterwards, so every thread may read them without a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release_signature.h"

namespace lumafen {

/// The largest archive downloaded unless the environment says otherwise: 4 GiB.
inline constexpr std::uint64_t kDefaultMaxArchiveBytes = std::uint64_t{4} << 30;

/// A size as an administrator writes it: a whole number of bytes, optionally
/// followed by K, M, G or T (powers of 1024, an optional "iB" after the letter);
/// nothing for any other text, for 0 and for a size beyond 2^63 bytes.
std::optional<std::uint64_t> readByteSize(std::string_view text);

struct Settings {
  /// The base of every store address: $LUMAFEN_STORE_URL unchanged when present
  /// (even empty), else the built-in store origin.
  std::string storeBase;
  /// The file name of the installed app bundle.
  std::string appName = "Lumafen.app";
  /// The User-Agent of the store request and of the download.
  std::string userAgent = "Lumafen-Setup/1.0 (macOS quick installer)";
  /// Whether a run puts the new copy and its renames on stable storage before it
  /// reports them (true unless $LUMAFEN_NO_FLUSH is "1"; the helpers read it too).
  bool flush = true;
  /// The keys whose signature a release must carry; none means releases need no
  /// signature. Filled by the program entry from the built-in keys and the
  /// administrators' folder.
  std::vector<PublicKey> trustedKeys;
  /// When the administrators' key folder names something yet gave no key, the
  /// sentence that refuses every release until it is mended; empty otherwise.
  /// Filled by the program entry with the keys.
  std::string keysRefusal;
  /// The site's mirror from which the archive is fetched (under the path of the
  /// store's archive address), as written; nothing when the archive comes from the
  /// store itself. Filled by the program entry: "--mirror URL", else the
  /// administrators' setting.
  std::optional<std::string> mirror;
  /// The file that set `mirror`; empty when the command line did.
  std::string mirrorSetIn;
  /// The version an administrator holds the app at: no run installs another one.
  /// Filled by the program entry: "--hold-at VERSION", else the administrators'
  /// setting; nothing when no hold is set.
  std::optional<std::string> holdAt;
  /// The file that set `holdAt`; empty when the command line did.
  std::string holdSetIn;
  /// Whether a run may install a release older than the installed copy while
  /// trusted keys are set ("--allow-downgrade"). Filled by the program entry.
  bool allowDowngrade = false;
  /// The largest archive a download keeps, in bytes: $LUMAFEN_MAX_ARCHIVE_SIZE when
  /// it reads as a size (see `readByteSize`), else `kDefaultMaxArchiveBytes`.
  std::uint64_t maxArchiveBytes = kDefaultMaxArchiveBytes;
  /// $LUMAFEN_MAX_ARCHIVE_SIZE as written when it does not read as a size, for the
  /// download to refuse with a sentence; empty otherwise.
  std::string unreadableMaxArchiveSize;
};

/// The built-in store origin: scheme and host, no path, no trailing slash.
inline constexpr const char* kDefaultStoreBase = "https://store.lumafen.app";

/// Settings from an environment (as `environ`: "NAME=value" entries, null-terminated,
/// may be null).
Settings settingsFrom(const char* const* environment);

/// Fixes the process-wide settings. Called once by the program entry before any
/// other thread starts (tests call it again between cases).
void startWith(Settings settings);

/// The process-wide settings.
const Settings& settings();

/// The lines of an administrators' settings file that carry a value: each with
/// its surrounding spaces, tabs and carriage return removed, blank lines and
/// lines starting with '#' left out.
std::vector<std::string> settingLines(const std::string& text);

}  // namespace lumafen
