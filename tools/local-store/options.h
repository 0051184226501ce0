#pragma once
// The command line of local-store, read into one record. Parsing is a plain
// function so that every option's meaning sits in one place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumafen::store {

/// How the archive's body misbehaves after a number of bytes; `none` sends it whole.
enum class BodyFault {
  none,
  dropAfter,   ///< reset the connection (after the bytes were taken by the client)
  shortBody,   ///< end the response early in the orderly way
  stallAfter,  ///< stop sending, keep the connection open
};

/// Everything the command line chose; the defaults are the well-behaved store.
struct Options {
  int port = 0;  ///< 0 picks a free port
  bool exitOnEof = false;
  std::string version = "1.0.0";
  std::optional<std::filesystem::path> app;  ///< bundle folder to zip
  std::optional<std::filesystem::path> zip;  ///< ready-made archive
  std::vector<std::string> arches{"x64", "arm64"};
  bool wrapPayload = false;
  std::optional<std::string> sha256;  ///< announced instead of the real digest
  bool absoluteUrls = false;
  std::optional<std::filesystem::path> signKey;  ///< private key that signs each macOS asset
  bool manifest = false;                            ///< publish the archive's entry manifest
  std::optional<std::filesystem::path> manifestFile;  ///< publish this file as the manifest instead

  int storeStatus = 200;
  std::optional<std::filesystem::path> storeBody;
  bool paused = false;
  std::chrono::milliseconds storeDelay{0};

  bool noLength = false;
  BodyFault fault = BodyFault::none;
  std::uint64_t faultAfter = 0;  ///< bytes of the body sent before the fault
  int archiveStatus = 200;
  std::chrono::milliseconds archiveDelay{0};  ///< before the archive's answer begins
  bool redirect = false;
  bool redirectLoop = false;

  std::optional<std::filesystem::path> log;
  std::optional<std::filesystem::path> tlsCert;
  std::optional<std::filesystem::path> tlsKey;
};

/// A command line that local-store cannot run with; what() is one sentence.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads the arguments after the program name; raises UsageError on an unknown
/// option, a missing or malformed value, or a combination that cannot work.
Options parseOptions(const std::vector<std::string>& arguments);

/// The usage text printed with a UsageError.
extern const char* const kUsage;

}  // namespace lumafen::store
