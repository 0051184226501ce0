// "xattr -d [-r] NAME PATH": removing the quarantine mark from a tree.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh marked tree and runs the real helper on it. Marks are set and read back
// through system calls rather than through the helper, so a fault in the helper can't hide itself.
class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, so no tree is made and the test body doesn't run.
    if (!userAttributesWork(temp.path()))
      GTEST_SKIP() << "the test folder's file system refuses user attributes";
    makeTree();
  }

  // An application-like tree with the mark and another attribute everywhere,
  // and links to marked places outside it.
  void makeTree() {
    // A test may call this again to get its marks back. Removing the tree first matters because
    // creating a link fails where one already exists.
    fs::remove_all(temp / "App.app");
    fs::remove_all(temp / "elsewhere");
    writeFile(temp / "App.app/Contents/MacOS/app", "x");
    writeFile(temp / "App.app/Contents/Info.plist", "x");
    writeFile(temp / "outside", "x");
    fs::create_symlink(temp / "outside", temp / "App.app/Contents/link");
    // The target doesn't exist until the next line writes a file into it, which is fine, as a link
    // can be made before its target.
    fs::create_directory_symlink(temp / "elsewhere", temp / "App.app/Contents/folder-link");
    writeFile(temp / "elsewhere/inner", "x");
    // The two links are left out, since Linux refuses "user." attributes on links.
    for (const char* path : {"App.app", "App.app/Contents", "App.app/Contents/MacOS/app",
                             "App.app/Contents/Info.plist", "outside", "elsewhere/inner"}) {
      setUserAttribute(temp / path, "com.apple.quarantine", "q");
      setUserAttribute(temp / path, "keep", "k");
    }
  }

  bool marked(const std::string& path) {
    // A size of 0 asks only for the value's length, so any result from 0 up means the attribute is
    // there. A missing file also gives -1 and reads as unmarked.
    return ::lgetxattr((temp / path).c_str(), "user.com.apple.quarantine", nullptr, 0) >= 0;
  }
  bool kept(const std::string& path) {
    return ::lgetxattr((temp / path).c_str(), "user.keep", nullptr, 0) >= 0;
  }
  ProgramResult xattr(std::vector<std::string> args) {
    return runProgram(helperProgram("xattr"), args);
  }

  TempFolder temp;
};

TEST_F(XattrTest, RecursiveRemovalClearsTheTreeButNotWhatLinksPointTo) {
  // Joined and separate flags must work in either order. Each round needs a new tree, because the
  // one before removed the marks.
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"-dr"}, {"-rd"}, {"-r", "-d"}, {"-d", "-r"}}) {
    makeTree();
    std::vector<std::string> args = options;
    args.insert(args.end(), {"com.apple.quarantine", (temp / "App.app").string()});

    ProgramResult result = xattr(args);

    ASSERT_EQ(result.status, 0) << options[0] << ": " << result.err;
    EXPECT_EQ(result.err, "");
    for (const char* path : {"App.app", "App.app/Contents", "App.app/Contents/MacOS/app",
                             "App.app/Contents/Info.plist"}) {
      EXPECT_FALSE(marked(path)) << path;
      // Shows that only the named attribute went, and that the file is still there, which an
      // absent mark alone would not prove.
      EXPECT_TRUE(kept(path)) << path;
    }
    EXPECT_TRUE(marked("outside"));
    // This file can be reached from the tree only through folder-link, so a lost mark would mean
    // the walk had followed it.
    EXPECT_TRUE(marked("elsewhere/inner"));
  }
}

// Several threads share the walk: every entry of a wide and deep tree is
// cleared, whichever thread lists its folder or clears a batch of its entries.
TEST_F(XattrTest, RecursiveRemovalReachesEveryEntryOfALargeTree) {
  std::vector<std::string> paths;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      const std::string folder = "Big.app/m" + std::to_string(a) + "/s" + std::to_string(b);
      for (int f = 0; f < 4; ++f) paths.push_back(folder + "/f" + std::to_string(f));
      paths.push_back(folder);
    }
  }
  // A folder of several batches, the last one short, which several threads share.
  for (int f = 0; f < 300; ++f) paths.push_back("Big.app/wide/f" + std::to_string(f));
  for (const auto& path : paths)
    if (path.find("/f") != std::string::npos) writeFile(temp / path, "x");
  // The iterator yields what is beneath Big.app but not Big.app itself, so the top folder never
  // carries the mark in this test.
  for (const auto& entry : fs::recursive_directory_iterator(temp / "Big.app"))
    setUserAttribute(entry.path(), "com.apple.quarantine", "q");

  ProgramResult result = xattr({"-dr", "com.apple.quarantine", (temp / "Big.app").string()});

  ASSERT_EQ(result.status, 0) << result.err;
  // The path is made relative to the temporary folder because marked() puts that folder in front
  // again.
  for (const auto& entry : fs::recursive_directory_iterator(temp / "Big.app"))
    EXPECT_FALSE(marked(fs::relative(entry.path(), temp.path()).string())) << entry.path();
}

TEST_F(XattrTest, WithoutRecursionOnlyThePathItself) {
  ProgramResult result = xattr({"-d", "com.apple.quarantine", (temp / "App.app").string()});

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(marked("App.app"));
  EXPECT_TRUE(marked("App.app/Contents"));
}

TEST_F(XattrTest, LinkItselfIsTheTarget) {
  // The link itself has no mark, yet the call must succeed. Had the helper followed the link, the
  // mark on "outside" would be gone.
  ProgramResult result = xattr({"-d", "com.apple.quarantine", (temp / "App.app/Contents/link").string()});

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(marked("outside"));
}

TEST_F(XattrTest, FullNamesAndMissingAttributes) {
  // A name that already starts with "user." is taken as it is, whereas the other tests pass the
  // mark's name without the prefix. Both forms must reach the stored attribute.
  ProgramResult result = xattr({"-d", "user.keep", (temp / "outside").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(kept("outside"));
  EXPECT_TRUE(marked("outside"));

  // Removing an attribute that no entry has counts as success and prints nothing.
  result = xattr({"-dr", "never.set", (temp / "App.app").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(XattrTest, MissingPathFails) {
  // A missing path must fail in both modes, unlike a missing attribute, and the message must name
  // the path.
  for (const char* option : {"-d", "-dr"}) {
    ProgramResult result = xattr({option, "com.apple.quarantine", (temp / "missing").string()});
    expectOneLineFailure(result, "xattr", "No such file or directory");
    EXPECT_NE(result.err.find((temp / "missing").string()), std::string::npos) << result.err;
  }
}

// Needs no marked tree, so it stands outside the fixture and also runs where user attributes are
// refused.
TEST(XattrUsage, OtherUsesPrintUsage) {
  // Covers too few arguments, -r without -d, an unknown option and no option at all.
  const std::vector<std::vector<std::string>> uses = {
      {}, {"-d"}, {"-d", "name"}, {"-r", "name", "path"}, {"-x", "name", "path"},
      {"name", "path"}, {"-d", "", "path"}};
  expectUsageFailures("xattr", uses);
}

}  // namespace
}  // namespace lumafen::test
