#include "install/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/failure.h"
#include "core/settings.h"
#include "install/kept_copy.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

class ReplacementTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_.path())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  void TearDown() override { startWith(settingsFrom(nullptr)); }
  fs::path bundle() const { return folder_ / "Lumafen.app"; }
  fs::path kept() const { return keptCopyOf(bundle().string()); }
  static void keepEarlierCopies(bool keep) {
    Settings settings = settingsFrom(nullptr);
    settings.keepEarlierCopy = keep;
    startWith(settings);
  }
  fs::path staged(const std::string& id = "9E1D0C1A-0000-4000-8000-000000000000") const {
    return folder_ / (".Lumafen.app-" + id);
  }

  test::TempFolder folder_;
};

// Both ways of replacing (an atomic exchange, and renames where the file system
// cannot exchange) leave the new copy alone in place, nothing of the old one in
// it; the earlier copy is kept whole beside it in place of the one kept before,
// or, when copies are not kept, goes with any kept before.
TEST_F(ReplacementTest, NewCopyReplacesTheEarlierOneWhichIsKeptToGoBackTo) {
  for (const bool keep : {true, false}) {
    keepEarlierCopies(keep);
    for (auto replace : {&replaceBundle, &replaceBundleByRenames}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      test::writeFile(kept() / "Contents/MacOS/Lumafen", "older");
      test::writeFile(bundle() / "Contents/MacOS/Lumafen", "earlier");
      test::writeFile(bundle() / "Contents/only-in-the-earlier", "x");
      test::writeFile(staged() / "Contents/MacOS/Lumafen", "new");
      replace(staged().string(), bundle().string());
      EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "new");
      EXPECT_FALSE(fs::exists(bundle() / "Contents/only-in-the-earlier"));
      if (keep) {
        EXPECT_EQ(names(), (std::vector<std::string>{".Lumafen.app.previous", "Lumafen.app"}));
        EXPECT_EQ(test::readFile(kept() / "Contents/MacOS/Lumafen"), "earlier");
        EXPECT_TRUE(fs::exists(kept() / "Contents/only-in-the-earlier"));
      } else {
        EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
      }
      fs::remove_all(bundle());
      fs::remove_all(kept());
    }
    // A first install has no earlier copy; one kept from before stays, if copies are kept.
    test::writeFile(kept() / "Contents/MacOS/Lumafen", "older");
    test::writeFile(staged() / "Contents/MacOS/Lumafen", "first");
    replaceBundle(staged().string(), bundle().string());
    EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "first");
    EXPECT_EQ(fs::exists(kept()), keep);
    fs::remove_all(bundle());
    fs::remove_all(kept());
  }
}

// Putting the kept copy back exchanges it with the app in place, which is then the
// one to go back to; without an app in place it simply goes there. Without a kept
// copy nothing changes and the call raises.
TEST_F(ReplacementTest, KeptCopyGoesBackInPlaceOfTheApp) {
  test::writeFile(bundle() / "Contents/MacOS/Lumafen", "new");
  EXPECT_THROW(putBackKeptCopy(bundle().string()), PlatformError);
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "new");

  test::writeFile(kept() / "Contents/MacOS/Lumafen", "earlier");
  putBackKeptCopy(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(test::readFile(kept() / "Contents/MacOS/Lumafen"), "new");
  putBackKeptCopy(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "new");

  fs::remove_all(bundle());
  putBackKeptCopy(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});

  keepEarlierCopies(false);
  test::writeFile(kept() / "Contents/MacOS/Lumafen", "other");
  putBackKeptCopy(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "other");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
}

// A second rename that fails (here: the staged copy vanished) puts the earlier
// copy back where it was, under its own name.
TEST_F(ReplacementTest, FailedReplacementKeepsTheEarlierCopy) {
  for (auto replace : {&replaceBundle, &replaceBundleByRenames}) {
    test::writeFile(bundle() / "Contents/MacOS/Lumafen", "earlier");
    EXPECT_THROW(replace(staged().string(), bundle().string()), PlatformError);
    EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"Lumafen.app"});
  }
}

// What a run that died between the two renames left: the earlier copy set aside,
// nothing in place, perhaps a half-made staging copy. The earlier copy comes back.
// Only names a run makes are touched; everything else beside the bundle is the user's.
TEST_F(ReplacementTest, RecoveryPutsTheSetAsideCopyBackAndRemovesStagedItems) {
  const std::vector<std::string> usersOwn{
      ".Lumafen.app-9E1D0C1A-0000-4000-8000-00000000000",      // one digit short
      ".Lumafen.app-9E1D0C1A-0000-4000-8000-000000000000-older",
      ".Lumafen.app-9e1d0c1a-0000-4000-8000-000000000000",     // lower case: no run's
      ".Lumafen.app-9E1D0C1A_0000-4000-8000-000000000000",
      ".Lumafen.app-notes.txt",
      ".hidden-but-not-ours",
  };
  for (const auto& name : usersOwn) test::writeFile(folder_ / name, "kept");
  auto expected = usersOwn;
  expected.push_back("Lumafen.app");
  std::sort(expected.begin(), expected.end());

  test::writeFile(staged("AAAAAAAA-0000-4000-8000-000000000000").string() + "-old/Contents/MacOS/Lumafen", "earlier");
  test::writeFile(staged("BBBBBBBB-0000-4000-8000-000000000000") / "Contents/half", "half");
  recoverReplacement(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(names(), expected);

  // With a bundle in place, a copy set aside is the earlier one: kept when none is
  // (a run died before it kept it), else it goes with whatever is staged.
  test::writeFile(staged("CCCCCCCC-0000-4000-8000-000000000000").string() + "-old/Contents/MacOS/Lumafen", "older");
  test::writeFile(staged("DDDDDDDD-0000-4000-8000-000000000000") / "Contents/half", "half");
  recoverReplacement(bundle().string());
  EXPECT_EQ(test::readFile(bundle() / "Contents/MacOS/Lumafen"), "earlier");
  EXPECT_EQ(test::readFile(kept() / "Contents/MacOS/Lumafen"), "older");
  expected.insert(expected.begin(), ".Lumafen.app.previous");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  test::writeFile(staged("EEEEEEEE-0000-4000-8000-000000000000").string() + "-old/Contents/MacOS/Lumafen", "oldest");
  recoverReplacement(bundle().string());
  EXPECT_EQ(test::readFile(kept() / "Contents/MacOS/Lumafen"), "older");
  EXPECT_EQ(names(), expected);
}

}  // namespace
}  // namespace lumafen
