#pragma once
// The store's answer to the latest-release request and the download addresses it
// announces. Plain functions of the options, so the layout is decided in one place.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "options.h"
#include "signing_key.h"

namespace lumafen::store {

/// "lumafen-" + version + "-" + arch + ".zip", with every character outside
/// [A-Za-z0-9._-] replaced by "_" so that the name is safe in a URL path.
std::string archiveName(const std::string& version, const std::string& arch);

/// The archive names served for this run, one per announced arch.
std::vector<std::string> archiveNames(const Options& options);

/// The path an asset announces for the archive `name`: "/downloads/" + name, or
/// "/downloads/redirect/" + name with --redirect, "/downloads/loop/" + name with
/// --redirect-loop.
std::string assetPath(const Options& options, const std::string& name);

/// The answer document: {"currentVersion", "downloadsPaused", "assets": [a decoy
/// for another os first, then one macOS app-zip asset per arch]}, wrapped as
/// {"payload": ...} with --wrap-payload. `sha256` is announced unless --sha256 overrides it.
/// With `key` each macOS asset carries its "signature" of the version, its arch
/// and the announced digest. With a `manifestSha256` (the published manifest's),
/// each macOS asset names its manifest, {"url": manifestPath(…), "sha256": …},
/// and the signature is the one that covers it too (v2).
nlohmann::ordered_json storeAnswer(const Options& options, const std::string& baseUrl, const std::string& sha256,
                                   const release::SigningKey* key = nullptr, const std::string& manifestSha256 = "");

/// Where the manifest of the archive `name` is served: "/downloads/" + name + ".manifest".
std::string manifestPath(const std::string& name);

}  // namespace lumafen::store
