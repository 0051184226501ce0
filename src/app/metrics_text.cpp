/*
 * Turns one run's record into gauge families in Prometheus's text format, and reads the last
 * success's time back out of such a text. keepRecord joins the two: what lastSuccessIn finds in
 * the file already there goes into metricsText, so the time outlives failed and deferred runs. The
 * reader relies on the way Metrics lays out a sample, name first and value last, so a change to
 * that layout has to be made on both sides.
 */
#include "app/metrics_text.h"

#include <charconv>
#include <cmath>

#include "core/escape.h"

namespace lumafen {

namespace {

// Written by metricsText and looked for by lastSuccessIn. Under a new name, the time in files
// already written would no longer be found.
constexpr std::string_view kLastSuccess = "lumafen_setup_last_success_timestamp_seconds";

/// A label's value: valid UTF-8 on one line, with '\' and '"' escaped as the
/// format wants.
std::string labelValue(std::string_view value, std::size_t limit) {
  std::string out;
  // Controls are escaped first, so any backslash that step adds is doubled here too and reads back
  // as itself. The limit applies before these additions: a"b counts as three characters and leaves
  // as a\"b.
  for (const char c : escapeControls(value, limit)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string number(double value) {
  char digits[64];
  // Fixed notation, as short as reads back the same: 1799114848.25, never
  // 1.8e+09; a value too long for it (none that a run has) in the shortest form.
  auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  // Fixed notation of 1e300 needs 301 digits and overflows the buffer; the shortest form, 1e+300,
  // fits.
  if (written.ec != std::errc()) written = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminating zero, so the length comes from written.ptr.
  return std::string(digits, written.ptr);
}

// Gathers the text of one file. Call family before the samples of that name, as the format wants
// HELP and TYPE ahead of them. Names, help texts and values go in unescaped; only label values
// need labelValue.
class Metrics {
 public:
  explicit Metrics(const std::string& path) : path_("path=\"" + labelValue(path, kPathShown) + "\"") {}

  void family(std::string_view name, std::string_view help) {
    text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE " + std::string(name) + " gauge\n";
  }
  // Extra labels are pasted straight after the path, so they must bring their own leading comma:
  // ,outcome="held" gives {path="…",outcome="held"}.
  void sample(std::string_view name, const std::string& value, const std::string& labels = "") {
    text_ += std::string(name) + "{" + path_ + labels + "} " + value + "\n";
  }
  std::string text() && { return std::move(text_); }

 private:
  std::string path_;
  std::string text_;
};

}  // namespace

std::string metricsText(const RunRecord& record, std::optional<double> lastSuccess) {
  Metrics metrics(record.path);
  metrics.family("lumafen_setup_last_run_timestamp_seconds", "When the last run of lumafen-setup ended.");
  metrics.sample("lumafen_setup_last_run_timestamp_seconds", number(record.finishedAt));
  // A success replaces the time handed in; after a failure or a deferral the earlier one is
  // written again.
  if (succeeded(record.outcome)) lastSuccess = record.finishedAt;
  metrics.family(kLastSuccess, "When the last run that neither failed nor was deferred ended.");
  if (lastSuccess) metrics.sample(kLastSuccess, number(*lastSuccess));
  metrics.family("lumafen_setup_last_run_outcome", "The last run's outcome: 1 for the one it had, 0 for the others.");
  // Writing the zeros too makes the previous outcome's series drop to 0 instead of vanishing from
  // the file.
  for (const RunEnd outcome : kRunEnds)
    metrics.sample("lumafen_setup_last_run_outcome", outcome == record.outcome ? "1" : "0",
                   ",outcome=\"" + std::string(runEndWord(outcome)) + "\"");
  metrics.family("lumafen_setup_last_run_duration_seconds", "How long the last run took.");
  metrics.sample("lumafen_setup_last_run_duration_seconds", number(record.durationSeconds));
  metrics.family("lumafen_setup_last_run_downloaded_bytes", "The bytes the last run downloaded.");
  metrics.sample("lumafen_setup_last_run_downloaded_bytes", std::to_string(record.bytesDownloaded));
  metrics.family("lumafen_setup_last_run_reused_bytes",
                 "The bytes of the new copy the last run took from the installed one instead of downloading them.");
  metrics.sample("lumafen_setup_last_run_reused_bytes", std::to_string(record.bytesReused));
  metrics.family("lumafen_setup_installed_info", "The installed copy's version; absent when no copy is there.");
  if (record.versionAfter)
    metrics.sample("lumafen_setup_installed_info", "1",
                   ",version=\"" + labelValue(*record.versionAfter, kVersionShown) + "\",arch=\"" +
                       labelValue(record.arch, kVersionShown) + "\"");
  metrics.family("lumafen_setup_hold", "Whether a hold keeps the installed version (1) or not (0).");
  metrics.sample("lumafen_setup_hold", record.heldAt ? "1" : "0");
  return std::move(metrics).text();
}

std::optional<double> lastSuccessIn(std::string_view earlier) {
  for (std::size_t start = 0; start < earlier.size();) {
    // A last line without a line feed ends at the text's end; start then passes the size and the
    // loop stops.
    const std::size_t end = std::min(earlier.find('\n', start), earlier.size());
    const std::string_view line = earlier.substr(start, end - start);
    start = end + 1;
    // The character after the name must open the labels or precede the value, so a longer name
    // with the same beginning is passed over. HELP and TYPE lines begin with '#' and never match.
    if (!line.starts_with(kLastSuccess) || line.size() == kLastSuccess.size() ||
        (line[kLastSuccess.size()] != '{' && line[kLastSuccess.size()] != ' '))
      continue;
    // The path label may hold spaces, so the value is taken after the last one, which works
    // because sample writes nothing behind the value.
    const std::string_view value = line.substr(line.rfind(' ') + 1);
    double seconds = 0;
    const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars also accepts "inf" and "nan", hence isfinite. A line whose value is refused does
    // not end the search; the first acceptable one wins.
    if (error == std::errc() && at == value.data() + value.size() && std::isfinite(seconds) && seconds >= 0)
      return seconds;
  }
  return std::nullopt;
}

}  // namespace lumafen
