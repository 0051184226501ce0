// The run's records beside its result line: the journal entry's fields, the
// catalog that explains them, and the metrics file's text as Prometheus's own
// checker reads it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/journal_entry.h"
#include "app/metrics_text.h"
#include "app/run_records.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using test::runProgram;

/// The entry's fields by name; a name may stand only once.
std::map<std::string, std::string> byName(const std::vector<std::string>& fields) {
  // The entry arrives as "NAME=value" strings. Only the first "=" divides them, so a value may
  // contain more of them.
  std::map<std::string, std::string> named;
  for (const std::string& field : fields) {
    const auto equals = field.find('=');
    // The test goes on after this failure without throwing: with no "=", adding one to npos wraps
    // to 0, and the whole field serves as both name and value.
    EXPECT_NE(equals, std::string::npos) << field;
    // emplace leaves an existing name alone and reports false, which is how a repeated field is
    // noticed; assigning by key would silently keep the last one.
    EXPECT_TRUE(named.emplace(field.substr(0, equals), field.substr(equals + 1)).second) << "twice: " << field;
  }
  return named;
}

// The base that most tests copy and then alter, so each case shows only what differs. The reused
// bytes, the hold and the reason are left at their defaults, and the tests rely on that: "0"
// reused and no field for the other two. The two times end in .25 and .5, which a double holds
// exactly, so their printed text can be compared as it stands.
RunRecord installedRecord() {
  RunRecord record;
  record.outcome = RunEnd::installed;
  record.versionBefore = "1.0.0";
  record.versionAfter = "1.1.0";
  record.arch = "x64";
  record.path = "/Applications/Lumafen.app";
  record.bytesDownloaded = 125588;
  record.mode = "full";
  record.message = "Lumafen 1.1.0 is installed at /Applications/Lumafen.app.";
  record.finishedAt = 1799114848.25;
  record.durationSeconds = 1.5;
  return record;
}

// Two statuses share one end: both current and newerInstalled are recorded as RunEnd::current. The
// finer word is not lost, because the record's status keeps it, and that is checked beside the
// end.
TEST(RunRecordTest, EveryStatusOfAnInstallIsRecordedAsOneEnd) {
  const struct {
    Status status;
    RunEnd end;
  } cases[] = {
      {Status::updated, RunEnd::installed}, {Status::current, RunEnd::current},
      {Status::newerInstalled, RunEnd::current}, {Status::held, RunEnd::held},
      {Status::deferred, RunEnd::deferred},   {Status::failed, RunEnd::failed},
  };
  for (const auto& c : cases) {
    Outcome outcome;
    outcome.status = c.status;
    outcome.bundle = "/Applications/Lumafen.app";
    outcome.failure = "The Lumafen Store answered 503. Try again later.";
    const RunRecord record = recordOf(outcome, "", 1.0, 0.5);
    EXPECT_EQ(record.outcome, c.end) << statusWord(c.status);
    EXPECT_EQ(record.status, statusWord(c.status));
  }
  // The mode of a copy put in place, as the JSON report gives it.
  const struct {
    // The mode depends on changed first, and delta only chooses between the two words. A run that
    // changed nothing has no mode at all, not an empty one.
    bool changed, delta;
    std::optional<std::string> mode;
  } modes[] = {{true, false, "full"}, {true, true, "delta"}, {false, false, std::nullopt}};
  for (const auto& c : modes) {
    Outcome outcome;
    outcome.status = c.changed ? Status::updated : Status::failed;
    outcome.changed = c.changed;
    outcome.delta = c.delta;
    outcome.bytesDownloaded = 4096;
    outcome.bytesReused = 1 << 20;
    const RunRecord record = recordOf(outcome, "", 1.0, 0.5);
    EXPECT_EQ(record.mode, c.mode) << c.changed << c.delta;
    // The byte count is kept in all three cases, so a failed run still tells what it reused: 1 <<
    // 20 is 1048576.
    EXPECT_EQ(record.bytesReused, 1u << 20);
  }
}

TEST(JournalEntryTest, EachOutcomeHasItsOwnFixedIdAndPriority) {
  // Gathers the ids seen so far, so that two outcomes sharing one would fail at the insert.
  std::set<std::string_view> ids;
  // Has to stop the test on a mismatch, because the loop uses the same index into kRunEnds and
  // could run past its end.
  ASSERT_EQ(journalMessages().size(), std::size(kRunEnds));
  for (std::size_t i = 0; i < journalMessages().size(); ++i) {
    const JournalMessage& message = journalMessages()[i];
    // The table must list the outcomes in the order of kRunEnds. A new outcome therefore needs an
    // entry at the same position in both.
    EXPECT_EQ(message.outcome, kRunEnds[i]);
    // The journal's message ids are 128-bit numbers written as 32 lowercase hexadecimal digits,
    // without dashes.
    EXPECT_EQ(message.id.size(), 32u);
    EXPECT_EQ(message.id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << message.id;
    EXPECT_TRUE(ids.insert(message.id).second) << "used twice: " << message.id;
    // Only the outcome changes from one pass to the next, so the id and priority in the entry can
    // come from nothing else.
    RunRecord record = installedRecord();
    record.outcome = message.outcome;
    const auto fields = byName(journalFields(record));
    EXPECT_EQ(fields.at("MESSAGE_ID"), message.id);
    // Priorities follow the syslog scale, where a lower number is more severe and 3 is an error.
    // The loop after this one relies on that scale.
    EXPECT_EQ(fields.at("PRIORITY"), std::to_string(message.priority));
    EXPECT_EQ(fields.at("LUMAFEN_OUTCOME"), runEndWord(message.outcome));
  }
  // A failure is an error; nothing else is.
  for (const JournalMessage& message : journalMessages())
    EXPECT_EQ(message.priority <= 3, message.outcome == RunEnd::failed) << runEndWord(message.outcome);
}

TEST(JournalEntryTest, FieldsSayWhatIsKnownAndLeaveOutWhatIsNot) {
  RunRecord first = installedRecord();
  // No earlier version means a first install, and the entry must then lack the field altogether.
  first.versionBefore.reset();
  RunRecord failed = installedRecord();
  failed.outcome = RunEnd::failed;
  failed.versionAfter = "1.0.0";
  failed.mode.reset();
  failed.bytesDownloaded = 0;
  failed.message = "The Lumafen Store answered 503.\nTry again later.";
  // Holds a terminal colour sequence. The escape byte must come out as the visible text "\x1B", so
  // that reading the journal cannot recolour the terminal.
  failed.reason = "proxy \x1b[31mred";
  RunRecord held = installedRecord();
  held.outcome = RunEnd::held;
  // A held run leaves the installed copy as it was, so both versions are 1.0.0 here.
  held.versionAfter = held.versionBefore;
  held.heldAt = "1.0.0";
  held.mode.reset();
  const struct {
    const char* name;
    RunRecord record;
    // Lists only the fields that matter to the case; others in the entry are not an error. A zero
    // is a known value and stays, as "LUMAFEN_BYTES_DOWNLOADED" does in the failure case, while an
    // unset value must appear in the absent list's sense: no field, rather than an empty one.
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"update", installedRecord(),
       {{"LUMAFEN_VERSION_BEFORE", "1.0.0"}, {"LUMAFEN_VERSION_AFTER", "1.1.0"}, {"LUMAFEN_MODE", "full"},
        {"LUMAFEN_BYTES_DOWNLOADED", "125588"}, {"LUMAFEN_BYTES_REUSED", "0"}, {"LUMAFEN_ARCH", "x64"},
        {"LUMAFEN_PATH", "/Applications/Lumafen.app"}, {"LUMAFEN_DURATION_SEC", "1.500"},
        {"SYSLOG_IDENTIFIER", "lumafen-setup"},
        {"MESSAGE", "Lumafen 1.1.0 is installed at /Applications/Lumafen.app."}},
       {"LUMAFEN_FAILURE", "LUMAFEN_REASON", "LUMAFEN_HELD_AT"}},
      {"first install", first, {{"LUMAFEN_VERSION_AFTER", "1.1.0"}}, {"LUMAFEN_VERSION_BEFORE"}},
      // Text from outside stays on one line, its controls escaped.
      {"failure", failed,
       {{"LUMAFEN_FAILURE", "The Lumafen Store answered 503.\\nTry again later."},
        {"MESSAGE", "The Lumafen Store answered 503.\\nTry again later."},
        {"LUMAFEN_REASON", "proxy \\x1B[31mred"}, {"LUMAFEN_BYTES_DOWNLOADED", "0"}},
       {"LUMAFEN_MODE"}},
      {"hold", held, {{"LUMAFEN_HELD_AT", "1.0.0"}, {"LUMAFEN_VERSION_AFTER", "1.0.0"}},
       {"LUMAFEN_MODE", "LUMAFEN_FAILURE"}},
  };
  for (const auto& c : cases) {
    const auto fields = byName(journalFields(c.record));
    for (const auto& [name, value] : c.present) {
      // Stops before at() is called, which would throw for a missing name and lose this message.
      ASSERT_TRUE(fields.contains(name)) << c.name << ": no " << name;
      EXPECT_EQ(fields.at(name), value) << c.name << ": " << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(fields.contains(name)) << c.name << ": " << name;
  }
}

TEST(JournalEntryTest, TheCatalogExplainsEveryMessageIdAndNoOther) {
  if (access("/usr/bin/journalctl", X_OK) != 0) GTEST_SKIP() << "journalctl is missing (Debian package systemd)";
  // journalctl builds the catalog's database under a root of the test's own, as
  // the package manager does under /.
  test::TempFolder root;
  // The file goes where journalctl looks for catalogs below the given root, so the machine's own
  // catalog is neither read nor changed.
  test::writeFile(root / "usr/lib/systemd/catalog/lumafen-setup.catalog",
                  test::readFile(LUMAFEN_SOURCE_DIR "/data/lumafen-setup.catalog"));
  // This has to come before the listing, which reads the compiled database and not the source file
  // written above.
  const auto update = runProgram("/usr/bin/journalctl", {"--root=" + root.path().string(), "--update-catalog"});
  ASSERT_EQ(update.status, 0) << update.err;
  const auto listed = runProgram("/usr/bin/journalctl", {"--root=" + root.path().string(), "--list-catalog"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> inCatalog;
  // Each line of the listing begins with a message id, so its first 32 characters are the id.
  for (std::size_t at = 0; at < listed.out.size();) {
    const std::size_t end = listed.out.find('\n', at);
    inCatalog.insert(listed.out.substr(at, 32));
    EXPECT_NE(listed.out.find("lumafen-setup: ", at), std::string::npos);
    // The last line may lack a newline. Without this case, npos plus one would wrap to 0 and the
    // loop would start over without end.
    at = end == std::string::npos ? listed.out.size() : end + 1;
  }
  std::set<std::string> ours;
  for (const JournalMessage& message : journalMessages()) ours.insert(std::string(message.id));
  // Comparing whole sets catches both directions: an id with no explanation, and an explanation
  // whose id is no longer used.
  EXPECT_EQ(inCatalog, ours) << listed.out;
}

/// promtool's verdict on `text` as a metrics file: "" when it passes.
std::string promtoolComplaint(const std::string& text) {
  test::TempFolder folder;
  test::writeFile(folder / "metrics.prom", text);
  // promtool reads the metrics from standard input, so a shell redirects the file into it. The
  // path is handed over as "$0" and not pasted into the command, so no character in it can be
  // taken as shell syntax.
  const auto checked =
      runProgram("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", (folder / "metrics.prom").string()});
  // A complaint carries the text that was checked, so that the line promtool names can be looked
  // up in the test's output.
  return checked.status == 0 ? "" : checked.out + checked.err + "\n" + text;
}

TEST(MetricsTextTest, PrometheusReadsEveryKindOfRun) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  RunRecord failedWithoutCopy = installedRecord();
  failedWithoutCopy.outcome = RunEnd::failed;
  failedWithoutCopy.versionBefore.reset();
  failedWithoutCopy.versionAfter.reset();
  RunRecord strangePath = installedRecord();
  // Puts into one label a quote, a backslash, a newline and a byte that is not valid UTF-8, each
  // of which needs its own escaping.
  strangePath.path = "/srv/\"quoted\" \\ back\nslash \xff/Lumafen.app";
  strangePath.versionAfter = "1.1\"";
  RunRecord held = installedRecord();
  held.outcome = RunEnd::held;
  held.heldAt = "1.0.0";
  for (const RunRecord& record : {installedRecord(), failedWithoutCopy, strangePath, held}) {
    EXPECT_EQ(promtoolComplaint(metricsText(record, std::nullopt)), "");
    // The second call adds an earlier success, so a failed run is also checked with that sample
    // carried into its text.
    EXPECT_EQ(promtoolComplaint(metricsText(record, 1700000000.5)), "");
  }
  // The newline is escaped twice: first to a visible backslash and "n", then with that backslash
  // doubled as label values require. Prometheus thus reads back two plain characters, not a line
  // break. The quotes and the lone backslash need only the label's own escaping.
  const std::string text = metricsText(strangePath, std::nullopt);
  EXPECT_NE(text.find("{path=\"/srv/\\\"quoted\\\" \\\\ back\\\\nslash \\\\xFF/Lumafen.app\",version=\"1.1\\\"\""),
            std::string::npos)
      << text;
}

TEST(MetricsTextTest, SamplesFollowTheRecord) {
  // Left without its closing brace, so that a case can either close it or add further labels.
  const std::string path = "{path=\"/Applications/Lumafen.app\"";
  RunRecord held = installedRecord();
  held.outcome = RunEnd::held;
  held.heldAt = "1.0.0";
  RunRecord none = installedRecord();
  none.outcome = RunEnd::failed;
  // The earlier version is still set in this record, so the case shows that the installed-info
  // sample follows versionAfter alone.
  none.versionAfter.reset();
  const struct {
    const char* name;
    RunRecord record;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"install", installedRecord(),
       {"lumafen_setup_last_run_timestamp_seconds" + path + "} 1799114848.25",
        "lumafen_setup_last_run_outcome" + path + ",outcome=\"installed\"} 1",
        "lumafen_setup_last_run_outcome" + path + ",outcome=\"failed\"} 0",
        "lumafen_setup_last_run_duration_seconds" + path + "} 1.5",
        "lumafen_setup_last_run_downloaded_bytes" + path + "} 125588",
        "lumafen_setup_last_run_reused_bytes" + path + "} 0",
        "lumafen_setup_installed_info" + path + ",version=\"1.1.0\",arch=\"x64\"} 1",
        "lumafen_setup_hold" + path + "} 0"},
       {}},
      {"hold", held,
       {"lumafen_setup_hold" + path + "} 1", "lumafen_setup_last_run_outcome" + path + ",outcome=\"held\"} 1"}, {}},
      {"no copy", none, {"lumafen_setup_last_run_outcome" + path + ",outcome=\"failed\"} 1"},
       {"lumafen_setup_installed_info{"}},
  };
  for (const auto& c : cases) {
    const std::string text = metricsText(c.record, std::nullopt);
    // The newlines on both sides force a match of the whole line: "} 1.5" would otherwise also be
    // found in "} 1.55".
    for (const auto& line : c.lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << text;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << part;
    // Counts the outcomes whose sample is 1. There must be exactly one, whichever outcome the
    // record holds, so an alert can rely on a single current state.
    const auto outcomes = std::count_if(kRunEnds, std::end(kRunEnds), [&](RunEnd outcome) {
      return text.find(",outcome=\"" + std::string(runEndWord(outcome)) + "\"} 1\n") != std::string::npos;
    });
    EXPECT_EQ(outcomes, 1) << c.name;
  }
}

// A run that ended as installed, current, held or rolledBack sets the time to its own finish. A
// failed or deferred one keeps the time it was given: with 1700000000.125 from before, that same
// number is written again. If there was none, no time can be read back.
TEST(MetricsTextTest, TheLastSuccessIsThisRunsOrCarriedOverFromTheFileBefore) {
  const double earlier = 1700000000.125;
  const struct {
    RunEnd outcome;
    std::optional<double> before;
    std::optional<double> after;
  } cases[] = {
      {RunEnd::installed, earlier, 1799114848.25}, {RunEnd::current, std::nullopt, 1799114848.25},
      {RunEnd::held, earlier, 1799114848.25},      {RunEnd::rolledBack, earlier, 1799114848.25},
      {RunEnd::failed, earlier, earlier},          {RunEnd::deferred, earlier, earlier},
      {RunEnd::failed, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RunRecord record = installedRecord();
    record.outcome = c.outcome;
    const std::string text = metricsText(record, c.before);
    // Compares exact doubles after a trip through text, so the number must be written with enough
    // digits; six significant ones would lose the seconds.
    EXPECT_EQ(lastSuccessIn(text), c.after) << runEndWord(c.outcome) << "\n" << text;
    // Carried over again by the next run that fails.
    record.outcome = RunEnd::failed;
    // Feeds what was read back into another failed run, as happens when failures follow each
    // other. The time must neither drift nor be replaced by the failed run's own finish.
    EXPECT_EQ(lastSuccessIn(metricsText(record, lastSuccessIn(text))), c.after);
  }
  // None of these texts may yield a time: a longer metric name that merely starts the same, NaN, a
  // negative number, a number with letters after it, and texts without the sample.
  for (const char* foreign : {"", "lumafen_setup_last_success_timestamp_seconds_total 5\n",
                              "lumafen_setup_last_success_timestamp_seconds{path=\"/a\"} NaN\n",
                              "lumafen_setup_last_success_timestamp_seconds{path=\"/a\"} -3\n",
                              "lumafen_setup_last_success_timestamp_seconds{path=\"/a\"} 12abc\n", "\n\n#\n"})
    EXPECT_EQ(lastSuccessIn(foreign), std::nullopt) << foreign;
  // The quoted path contains "} 9", so stopping at the first brace would give 9 and not 42.5. The
  // sample also comes after a comment and has no newline at its end.
  EXPECT_EQ(lastSuccessIn("# x\nlumafen_setup_last_success_timestamp_seconds{path=\"/a b} 9\"} 42.5"), 42.5);
}

}  // namespace
}  // namespace lumafen
