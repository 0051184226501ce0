#include "install/outcome.h"

#include <gtest/gtest.h>

namespace lumafen {
namespace {

// The one decision behind --check and --if-needed.
TEST(OutcomeTest, StandingOfACopyAgainstTheStoresRelease) {
  using enum Status;
  const struct {
    std::optional<std::string> installed;
    std::string offered;
    Status standing;
  } cases[] = {
      {std::nullopt, "1.0.0", notInstalled},
      {std::nullopt, "", notInstalled},
      {"1.0.0", "1.0.0", current},
      {"", "", updateAvailable},  // a copy that names no version is never current
      {"", "1.0.0", updateAvailable},
      {"1.0.0", "", updateAvailable},
      {"1.9.0", "1.10.0", updateAvailable},
      {"1.10.0", "1.9.0", newerInstalled},
      {"2.0.0", "1.0.0", newerInstalled},
      {"1.0.0", "1.0", updateAvailable},  // the same number, other letters: not current, not older
      {"2.0-beta", "1.0", updateAvailable},  // cannot be ordered: never taken for older
      {"2.0", "1.0-hotfix", updateAvailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standingOf(c.installed, c.offered), c.standing) << c.installed.value_or("(none)") << " / " << c.offered;
    EXPECT_EQ(isCurrent(c.installed, c.offered), c.standing == current);
  }
}

TEST(OutcomeTest, StatusWordsAndAFailedRunsVersions) {
  using enum Status;
  const std::pair<Status, std::string_view> words[] = {
      {updated, "updated"}, {current, "current"}, {newerInstalled, "newer_installed"},
      {updateAvailable, "update_available"}, {notInstalled, "not_installed"}, {failed, "failed"}};
  for (const auto& [status, word] : words) EXPECT_EQ(statusWord(status), word);

  Outcome known;
  known.versionBefore = "1.0.0";
  known.release = Release{"2.0.0", "", ""};
  known.versionAfter = "2.0.0";
  known.changed = true;
  const Outcome failedRun = failedOutcome(known, "It broke.");
  EXPECT_EQ(failedRun.status, failed);
  EXPECT_FALSE(failedRun.changed);
  EXPECT_EQ(failedRun.versionAfter, "1.0.0");
  EXPECT_EQ(failedRun.failure, "It broke.");
}

}  // namespace
}  // namespace lumafen
