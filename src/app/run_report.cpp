#include "app/run_report.h"

#include <nlohmann/json.hpp>

namespace lumafen {

namespace {

std::string app(const std::string& version) { return version.empty() ? "Lumafen" : "Lumafen " + version; }

nlohmann::json orNull(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

RunReport reportOf(const Installed& installed, const std::string& processor) {
  const std::string& version = installed.release.version;
  RunReport report{installed.changed ? "updated" : "current", installed.changed, installed.previous, version,
                   processor, installed.bundle, installed.release.sha256, installed.bytesDownloaded, ""};
  report.message = installed.changed ? app(version) + " is installed at " + installed.bundle + "."
                                     : app(version) + " at " + installed.bundle +
                                           " is the store's current release; nothing was changed.";
  return report;
}

RunReport reportOf(const InstallStatus& status, const std::string& processor) {
  const std::string& version = status.release.version;
  RunReport report{"", false, status.installed, version, processor, status.bundle, status.release.sha256, 0, ""};
  if (!status.installed) {
    report.status = "not_installed";
    report.message = "Lumafen is not installed at " + status.bundle + "; the store's current release is " +
                     (version.empty() ? "unnamed" : version) + ".";
  } else if (status.current()) {
    report.status = "current";
    report.message = app(version) + " at " + status.bundle + " is the store's current release.";
  } else {
    report.status = "update_available";
    report.message = app(*status.installed) + " at " + status.bundle + " can be updated to " +
                     (version.empty() ? "the store's current release" : version) + ".";
  }
  return report;
}

RunReport failureReport(const std::string& message, const std::string& bundle, const std::string& processor,
                        std::uint64_t bytesDownloaded) {
  std::optional<std::string> version;
  try {
    if (!bundle.empty()) version = installedVersion(bundle);
  } catch (...) {
    // A copy that cannot be read is reported as none.
  }
  return RunReport{"failed", false, version, version, processor, bundle, std::nullopt, bytesDownloaded, message};
}

std::string jsonLine(const RunReport& report) {
  const nlohmann::json object = {
      {"status", report.status},
      {"changed", report.changed},
      {"version_before", orNull(report.versionBefore)},
      {"version_after", orNull(report.versionAfter)},
      {"arch", report.arch},
      {"path", report.path},
      {"sha256", orNull(report.sha256)},
      {"bytes_downloaded", report.bytesDownloaded},
      {"message", report.message},
  };
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace lumafen
