#pragma once
// A run's record in Prometheus's text format, for node_exporter's textfile
// collector. Plain rendering, no I/O.

#include <optional>
#include <string>
#include <string_view>

#include "app/run_record.h"

namespace lumafen {

/// The metrics of the run in `record`, each sample labelled with the app's path
/// (path="…"), so that files for several destinations can sit side by side:
///   lumafen_setup_last_run_timestamp_seconds     when the run ended
///   lumafen_setup_last_success_timestamp_seconds when the last run that
///       succeeded (see `succeeded`) ended: this run's end, else `lastSuccess`
///       (absent when neither is known)
///   lumafen_setup_last_run_outcome{outcome=…}    1 for the run's outcome, 0 for
///       each other
///   lumafen_setup_last_run_duration_seconds
///   lumafen_setup_last_run_downloaded_bytes, lumafen_setup_last_run_reused_bytes
///   lumafen_setup_installed_info{version=…,arch=…} 1 while a copy is there
///   lumafen_setup_hold                           1 when a hold is set, else 0
/// Label values have their control characters escaped as on the result line.
std::string metricsText(const RunRecord& record, std::optional<double> lastSuccess);

/// The last success's time that an earlier file of `metricsText` holds; nothing
/// when it holds none or is not such a file.
std::optional<double> lastSuccessIn(std::string_view earlier);

}  // namespace lumafen
