// The administrators' hold: the file that names the version kept, read under the
// same rules as the other administrators' settings, and what it keeps a run from.

#include "install/hold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

TEST(HoldTest, TheFileHoldsOneVersionThatRootAloneCanChange) {
  test::TempFolder folder;
  EXPECT_FALSE(holdSettingIn((folder / "absent").string()).version);
  EXPECT_FALSE(holdSettingIn(folder.path().string()).version) << "no file, no hold";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the settings file";
  fs::permissions(folder.path(), fs::perms::owner_all);
  const fs::path file = folder / kHoldFileName;
  const struct {
    const char* text;
    fs::perms perms;
    std::optional<std::string> version;
    std::string note;
  } cases[] = {
      {"# known good, see ticket 4711\n  2.4.1 \r\n\n", fs::perms::owner_read | fs::perms::owner_write, "2.4.1", ""},
      {"# lifted\n", fs::perms::owner_read, std::nullopt, ""},
      {"2.4.1\n2.5.0\n", fs::perms::owner_read, std::nullopt, ": it must hold one version on one line."},
      {"2.4.1\n", fs::perms::owner_read | fs::perms::others_write, std::nullopt,
       ": users other than root may change it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeFile(file, c.text);
    fs::permissions(file, c.perms);
    const HoldSetting setting = holdSettingIn(folder.path().string());
    EXPECT_EQ(setting.version, c.version);
    EXPECT_EQ(setting.file, file.string());
    EXPECT_EQ(setting.notes, c.note.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Ignored the hold set in " + file.string() +
                                                                       c.note});
  }
  // A folder that others may change is not the administrators'.
  test::writeFile(file, "2.4.1\n");
  fs::permissions(file, fs::perms::owner_read);
  fs::permissions(folder.path(), fs::perms::all);
  EXPECT_FALSE(holdSettingIn(folder.path().string()).version);
}

TEST(HoldTest, OnlyTheVersionHeldAtMayBeInstalled) {
  const struct {
    std::optional<std::string> heldAt;
    std::string offered;
    bool kept;
  } cases[] = {
      {std::nullopt, "2.5.0", false}, {"2.4.1", "2.4.1", false}, {"2.4.1", "2.5.0", true},
      {"2.4.1", "2.4.0", true},       {"2.4.1", "2.4.1 ", true}, {"2.4.1", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdKeepsFrom(c.heldAt, c.offered), c.kept) << c.heldAt.value_or("(none)") << " / " << c.offered;
}

}  // namespace
}  // namespace lumafen
