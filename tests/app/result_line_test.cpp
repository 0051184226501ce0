#include <gtest/gtest.h>

#include "app/headless.h"
#include "app/run_report.h"
#include "core/failure.h"

namespace lumafen {
namespace {

/// An install that put `version` in place at `bundle`, asked for `arch`.
Outcome placed(const std::string& version, const std::string& bundle, const std::string& arch = "x64") {
  Outcome outcome{Release{version, "https://x/a.zip", std::string(64, 'a')}, bundle};
  outcome.arch = arch;
  return outcome;
}

// No field is ever empty: an empty version is "-", and a version "-" is escaped
// so that the mark stays unambiguous.
TEST(ResultLineTest, SuccessLine) {
  EXPECT_EQ(successLine(placed("2.4.1", "/opt/apps/Lumafen.app")), "ok 2.4.1 x64 /opt/apps/Lumafen.app\n");
  EXPECT_EQ(successLine(placed("", "/opt/apps/Lumafen.app", "arm64")), "ok - arm64 /opt/apps/Lumafen.app\n");
  EXPECT_EQ(successLine(placed("-", "/opt/apps/Lumafen.app")), "ok \\x2D x64 /opt/apps/Lumafen.app\n");
  // A version that spells the mark's escape is not taken for it.
  EXPECT_EQ(successLine(placed("\\x2D", "/opt/apps/Lumafen.app")), "ok \\x5Cx2D x64 /opt/apps/Lumafen.app\n");
}

TEST(ResultLineTest, FailureLineCarriesTheErrorText) {
  EXPECT_EQ(failureLine(std::make_exception_ptr(Failure("The latest release has no build for this Mac yet."))),
            "failed: The latest release has no build for this Mac yet.\n");
  EXPECT_EQ(failureLine(std::make_exception_ptr(PlatformError("Couldn't create the folder /x: Permission denied"))),
            "failed: Couldn't create the folder /x: Permission denied\n");
}

TEST(ResultLineTest, CheckLineAndStatus) {
  const struct {
    std::optional<std::string> installed;
    std::string offered;
    std::string line;
    int status;
  } cases[] = {
      {"2.5.0", "2.5.0", "current 2.5.0 x64 /opt/apps/Lumafen.app\n", 0},
      {"2.4.1", "2.5.0", "update_available 2.4.1 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},
      {"2.5.0 ", "2.5.0", "update_available 2.5.0\\x20 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},  // letter for letter
      {"", "2.5.0", "update_available - 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},  // a version it does not say
      {"", "", "update_available - - x64 /opt/apps/Lumafen.app\n", 2},  // an unreadable copy is never current
      {"2.10.0", "2.9.0", "newer_installed 2.10.0 2.9.0 x64 /opt/apps/Lumafen.app\n", 0},
      {"2.0-beta", "1.0", "update_available 2.0-beta 1.0 x64 /opt/apps/Lumafen.app\n", 2},  // cannot be ordered
      {std::nullopt, "2.5.0", "not_installed 2.5.0 x64 /opt/apps/Lumafen.app\n", 2},
  };
  for (const auto& c : cases) {
    Outcome found;
    found.onlyChecked = true;
    found.arch = "x64";
    found.bundle = "/opt/apps/Lumafen.app";
    found.versionBefore = c.installed;
    found.release = Release{c.offered, "https://x/a.zip", std::string(64, 'a')};
    found.status = standingOf(c.installed, c.offered);
    const auto [line, status] = checkLine(found);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(status, c.status) << c.line;
  }
}

// The result line escapes its fields (the escaping itself is tested with it, in core).
TEST(ResultLineTest, FieldsAreEscaped) {
  EXPECT_EQ(successLine(placed("1.0\nok 6.6.6", "/opt/new\nline/Lumafen.app")), "ok 1.0\\nok\\x206.6.6 x64 /opt/new\\nline/Lumafen.app\n");
  EXPECT_EQ(failureLine(std::make_exception_ptr(Failure("two\nlines"))), "failed: two\\nlines\n");
}

// The version is one field: no white space of any kind may make the processor
// and path fields lie. The path is the last field and keeps its spaces.
TEST(ResultLineTest, VersionStaysOneField) {
  const struct {
    std::string version, shown;
  } cases[] = {
      {"1.0 arm64 /tmp/evil/Lumafen.app", "1.0\\x20arm64\\x20/tmp/evil/Lumafen.app"},
      {"1.0\tbeta", "1.0\\tbeta"},
      {"1.0\xc2\xa0" "beta\xe3\x80\x80rc\xe2\x80\x89x", "1.0\\xC2\\xA0beta\\xE3\\x80\\x80rc\\xE2\\x80\\x89x"},
      {"2.0-β", "2.0-β"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(successLine(placed(c.version, "/my apps/Lumafen.app")), "ok " + c.shown + " x64 /my apps/Lumafen.app\n") << c.shown;
  }
}

// Each field is bounded; a long one is cut between two characters (never inside
// an escape or a UTF-8 sequence) and ends with "…".
TEST(ResultLineTest, LongFieldsAreCut) {
  const Outcome installed = placed(std::string(5000, '9'), "/" + std::string(4094, 'p'), "arm64");
  const std::string line = successLine(installed);
  EXPECT_EQ(line, "ok " + std::string(kVersionShown - 3, '9') + "… arm64 " + installed.bundle + "\n");
  const std::string failure = failureLine(std::make_exception_ptr(Failure(std::string(100000, 'x'))));
  EXPECT_EQ(failure.size(), std::string("failed: ").size() + kReasonShown + 1);
}

// When the line cannot go out, standard error says so, and whether the app is there.
TEST(ResultLineTest, UnwrittenLineSentence) {
  const Outcome installed = placed("2.4.1", "/opt/apps/Lumafen.app");
  EXPECT_EQ(unwrittenResultSentence("No space left on device", &installed, nullptr),
            "Couldn't write the result line to standard output (No space left on device). "
            "Lumafen 2.4.1 was installed at /opt/apps/Lumafen.app.\n");
  EXPECT_EQ(unwrittenResultSentence("it is closed", nullptr, std::make_exception_ptr(Failure("The store\nfailed."))),
            "Couldn't write the result line to standard output (it is closed). "
            "Lumafen was not installed: The store\\nfailed.\n");
  // A check that ended well has no failure to tell: what it found is said instead.
  Outcome checked = placed("2.4.1", "/opt/apps/Lumafen.app");
  checked.status = Status::updateAvailable;
  checked.onlyChecked = true;
  checked.changed = false;
  checked.versionBefore = "2.0.0";
  EXPECT_EQ(unwrittenResultSentence("Broken pipe", &checked, nullptr),
            "Couldn't write the result line to standard output (Broken pipe). "
            "The check found: Lumafen 2.0.0 at /opt/apps/Lumafen.app can be updated to 2.4.1.\n");
}

// The JSON report is rendered from the outcome alone: every status, the values
// that are absent as null, and strings byte for byte (a path that is not UTF-8
// keeps its bytes as "\udcXX", which Python's surrogateescape reads back).
TEST(RunReportTest, JsonLineOfEachOutcome) {
  Outcome updated = placed("2.0.0", "/opt/apps/Lumafen.app");
  updated.versionBefore = "1.0.0";
  updated.bytesDownloaded = 42;
  // An update by delta, and one that had to fall back to the whole archive.
  Outcome delta = updated;
  delta.delta = true;
  delta.bytesReused = 7000;
  Outcome fellBack = updated;
  fellBack.fallback = "the server ignored the range request";

  Outcome newer;
  newer.status = Status::newerInstalled;
  newer.arch = "arm64";
  newer.bundle = "/opt/\xff\"q\"/Lumafen.app";
  newer.versionBefore = newer.versionAfter = "2.0.0";
  newer.release = Release{"1.0.0", "", std::string(64, 'b')};

  Outcome unreachable;
  unreachable.arch = "x64";
  const Outcome failed = failedOutcome(unreachable, "The store\ncan't be reached.");

  const std::pair<Outcome, std::string> cases[] = {
      {updated,
       R"({"arch":"x64","bytes_downloaded":42,"bytes_reused":0,"changed":true,"fallback":null,)"
       R"("message":"Lumafen 2.0.0 is installed at /opt/apps/Lumafen.app.","mode":"full",)"
       R"("path":"/opt/apps/Lumafen.app","sha256":")" + std::string(64, 'a') +
           R"(","status":"updated","version_after":"2.0.0","version_before":"1.0.0"})"},
      {delta,
       R"({"arch":"x64","bytes_downloaded":42,"bytes_reused":7000,"changed":true,"fallback":null,)"
       R"("message":"Lumafen 2.0.0 is installed at /opt/apps/Lumafen.app.","mode":"delta",)"
       R"("path":"/opt/apps/Lumafen.app","sha256":")" + std::string(64, 'a') +
           R"(","status":"updated","version_after":"2.0.0","version_before":"1.0.0"})"},
      {fellBack,
       R"({"arch":"x64","bytes_downloaded":42,"bytes_reused":0,"changed":true,)"
       R"("fallback":"the server ignored the range request",)"
       R"("message":"Lumafen 2.0.0 is installed at /opt/apps/Lumafen.app.","mode":"full",)"
       R"("path":"/opt/apps/Lumafen.app","sha256":")" + std::string(64, 'a') +
           R"(","status":"updated","version_after":"2.0.0","version_before":"1.0.0"})"},
      {newer,
       R"({"arch":"arm64","bytes_downloaded":0,"bytes_reused":0,"changed":false,"fallback":null,)"
       R"("message":"Lumafen 2.0.0 at /opt/\udcff\"q\"/Lumafen.app )"
       R"(is newer than the store's release 1.0.0; nothing was changed.","mode":null,"path":"/opt/\udcff\"q\"/Lumafen.app",)"
       R"("sha256":")" + std::string(64, 'b') +
           R"(","status":"newer_installed","version_after":"2.0.0","version_before":"2.0.0"})"},
      {failed,
       R"({"arch":"x64","bytes_downloaded":0,"bytes_reused":0,"changed":false,"fallback":null,)"
       R"("message":"The store\ncan't be reached.","mode":null,"path":"",)"
       R"("sha256":null,"status":"failed","version_after":null,"version_before":null})"},
  };
  for (const auto& [outcome, json] : cases) EXPECT_EQ(jsonLine(outcome), json + "\n");
}

}  // namespace
}  // namespace lumafen
