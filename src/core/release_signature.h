#pragma once
// What a release's maker signs. An Ed25519 signature over this message binds one
// release (its version text), one build (os, processor, package) and one archive
// (its SHA-256), so a signature made for one of them cannot be replayed for
// another. Plain values and a pure function, safe from any thread.

#include <array>
#include <cstdint>
#include <string>

namespace lumafen {

/// An Ed25519 public key: its 32 raw bytes.
using PublicKey = std::array<std::uint8_t, 32>;

/// An Ed25519 signature is 64 bytes.
inline constexpr std::size_t kSignatureSize = 64;

/// The message's first line: the scheme and its version. v1 covers the archive;
/// v2 covers the archive and the entry manifest published beside it.
inline constexpr const char* kSignatureContext = "lumafen-setup release signature v1";
inline constexpr const char* kSignatureContextV2 = "lumafen-setup release signature v2";

/// The fields of a release that its signature covers.
struct SignedRelease {
  /// The release's version text as the store gives it (may be empty).
  std::string version;
  std::string os = "macos";
  /// "x64" or "arm64".
  std::string arch;
  std::string package = "app-zip";
  /// The archive's SHA-256 as 64 lower-case hexadecimal characters.
  std::string sha256;
  /// The entry manifest's SHA-256 as 64 lower-case hexadecimal characters; empty
  /// for a release signed without one (the v1 message).
  std::string manifestSha256 = {};
};

/// The bytes that are signed: the context line, then version, os, arch, package
/// and sha256, each followed by one line feed (0x0A), nothing else (v1); with a
/// manifest, the v2 context line and the manifest's SHA-256 as one line more.
std::string signedMessage(const SignedRelease& release);

}  // namespace lumafen
