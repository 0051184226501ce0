/*
 * Builds the JSON that announces a release, and the names and paths its downloads are served
 * under. Nothing is kept between calls: each result comes from the options and arguments alone.
 * archiveName() is the shared link, since the asset address, the manifest address and the list of
 * served names all start from it and so change together. storeAnswer() settles on one digest for
 * all macOS assets, then adds the manifest and signature to each asset in turn.
 */
#include "store_answer.h"

#include <cctype>

namespace lumafen::store {

namespace {

// Works byte by byte, so "1.0+b2" becomes "1.0_b2" and a two-byte UTF-8 character becomes two
// underscores. The cast is needed because std::isalnum is undefined for negative char values.
std::string urlSafe(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return text;
}

std::string announced(const Options& options, const std::string& baseUrl, const std::string& path) {
  return options.absoluteUrls ? baseUrl + path : path;
}

}  // namespace

std::string archiveName(const std::string& version, const std::string& arch) {
  return "lumafen-" + urlSafe(version) + "-" + urlSafe(arch) + ".zip";
}

std::vector<std::string> archiveNames(const Options& options) {
  std::vector<std::string> names;
  for (const auto& arch : options.arches) names.push_back(archiveName(options.version, arch));
  return names;
}

std::string assetPath(const Options& options, const std::string& name) {
  if (options.redirect) return "/downloads/redirect/" + name;
  // With both options set, the redirect above wins.
  if (options.redirectLoop) return "/downloads/loop/" + name;
  return "/downloads/" + name;
}

std::string manifestPath(const std::string& name) { return "/downloads/" + name + ".manifest"; }

nlohmann::ordered_json storeAnswer(const Options& options, const std::string& baseUrl, const std::string& sha256,
                                   const release::SigningKey* key, const std::string& manifestSha256) {
  // An overriding digest is also the one signed below, so the signature matches what is announced.
  const std::string digest = options.sha256.value_or(sha256);
  // The decoy differs from a real asset only in its os, so a client that skips the
  // os test picks it and fails on its missing archive.
  auto assets = nlohmann::ordered_json::array();
  // front() needs at least one arch in the options.
  assets.push_back({{"os", "windows"},
                    {"arch", options.arches.front()},
                    {"package", "app-zip"},
                    {"url", announced(options, baseUrl, "/downloads/not-for-macos.zip")},
                    {"sha256", std::string(64, '0')}});
  for (const auto& arch : options.arches) {
    assets.push_back({{"os", "macos"},
                      {"arch", arch},
                      {"package", "app-zip"},
                      {"url", announced(options, baseUrl, assetPath(options, archiveName(options.version, arch)))},
                      {"sha256", digest}});
    if (!manifestSha256.empty())
      assets.back()["manifest"] = {
          {"url", announced(options, baseUrl, manifestPath(archiveName(options.version, arch)))},
          {"sha256", manifestSha256}};
    if (key) {
      std::string signedDigest = digest;
      // Only the signed copy is lower-cased: an override "AB…" is announced as "AB…" but signed as
      // "ab…".
      for (char& c : signedDigest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      assets.back()["signature"] = key->sign(
          {.version = options.version, .arch = arch, .sha256 = signedDigest, .manifestSha256 = manifestSha256});
    }
  }
  nlohmann::ordered_json root{
      {"currentVersion", options.version}, {"downloadsPaused", options.paused}, {"assets", assets}};
  if (options.wrapPayload) return {{"payload", root}};
  return root;
}

}  // namespace lumafen::store
