/*
 * Turns the outcome of an install, a check or a failure into a RunReport, and a RunReport into
 * JSON text. The builders fill the fields first and then choose a sentence; an empty version text
 * gets a wording of its own, so that no sentence has a gap where the version belongs. Only
 * failureReport looks at the installed copy itself, the others use what they are handed.
 */
#include "app/run_report.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace lumafen {

namespace {

// Absent becomes null, while a present but empty string stays "", so the two remain distinct in
// the JSON.
nlohmann::json orNull(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

RunReport reportOf(const Installed& installed, const std::string& processor) {
  const std::string& version = installed.release.version;
  // These values go in by position and must follow the order of RunReport's members: two strings
  // swapped here would still compile.
  RunReport report{installed.changed ? "updated" : "current", installed.changed, installed.previous, version,
                   processor, installed.bundle, installed.release.sha256, installed.bytesDownloaded, ""};
  if (installed.changed)
    report.message = version.empty() ? fill(text("Lumafen is installed at %s."), {installed.bundle})
                                     : fill(text("Lumafen %s is installed at %s."), {version, installed.bundle});
  else
    report.message =
        version.empty()
            ? fill(text("Lumafen at %s is the store's current release; nothing was changed."), {installed.bundle})
            : fill(text("Lumafen %s at %s is the store's current release; nothing was changed."),
                   {version, installed.bundle});
  return report;
}

RunReport reportOf(const InstallStatus& status, const std::string& processor) {
  const std::string& version = status.release.version;
  // A check installs and downloads nothing, hence the fixed false and 0. The store's version goes
  // into versionAfter even when no copy is installed.
  RunReport report{"", false, status.installed, version, processor, status.bundle, status.release.sha256, 0, ""};
  // This test has to come first, because the last branch dereferences status.installed.
  if (!status.installed) {
    report.status = "not_installed";
    report.message =
        version.empty()
            ? fill(text("Lumafen is not installed at %s; the store's current release is unnamed."), {status.bundle})
            : fill(text("Lumafen is not installed at %s; the store's current release is %s."), {status.bundle, version});
  } else if (status.current()) {
    report.status = "current";
    report.message = version.empty()
                         ? fill(text("Lumafen at %s is the store's current release."), {status.bundle})
                         : fill(text("Lumafen %s at %s is the store's current release."), {version, status.bundle});
  } else {
    report.status = "update_available";
    // May be empty although a copy is there: with "" here and "2.0" in the store, the sentence
    // names only the path and 2.0.
    const std::string& before = *status.installed;
    if (version.empty())
      report.message =
          before.empty()
              ? fill(text("Lumafen at %s can be updated to the store's current release."), {status.bundle})
              : fill(text("Lumafen %s at %s can be updated to the store's current release."), {before, status.bundle});
    else
      report.message = before.empty()
                           ? fill(text("Lumafen at %s can be updated to %s."), {status.bundle, version})
                           : fill(text("Lumafen %s at %s can be updated to %s."), {before, status.bundle, version});
  }
  return report;
}

RunReport failureReport(const std::string& message, const std::string& bundle, const std::string& processor,
                        std::uint64_t bytesDownloaded) {
  std::optional<std::string> version;
  // An exception from this lookup must not take the place of the failure being reported.
  try {
    if (!bundle.empty()) version = installedVersion(bundle);
  } catch (...) {
    // A copy that cannot be read is reported as none.
  }
  return RunReport{"failed", false, version, version, processor, bundle, std::nullopt, bytesDownloaded, message};
}

std::string jsonLine(const RunReport& report) {
  // Each inner pair starts with a string, which makes the library build an object, not an array.
  // Its keys are written in alphabetical order, not in this one.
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
  // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
  // the line feed added here is the only one. With the default error handler, invalid UTF-8 would
  // make dump throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace lumafen
