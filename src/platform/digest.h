#pragma once
// SHA-256 (FIPS 180-4) over bytes fed in order. One object per digest; not shared
// between threads.

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace lumafen::platform {

/// A SHA-256 digest: 32 bytes.
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  /// Raises `PlatformError` when the hash cannot be set up.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t size);
  /// The 32-byte digest of everything fed; the object is spent afterwards.
  Sha256Digest finish();

 private:
  ::evp_md_ctx_st* context_;
};

}  // namespace lumafen::platform
