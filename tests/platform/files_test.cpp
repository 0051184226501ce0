#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

// removeAll takes the item at the path, a whole tree with it, and never what a
// link inside points at; nothing there is no error.
TEST(FilesTest, RemoveAllTakesTheTreeAndNothingALinkPointsAt) {
  test::TempFolder folder;
  const fs::path outside = folder / "outside";
  test::writeFile(outside / "kept", "kept");
  const fs::path tree = folder / "tree";
  for (int i = 0; i < 3; ++i) test::writeFile(tree / "a/b/c" / std::to_string(i), "x");
  test::writeFile(tree / "top", "y");
  fs::create_directories(tree / "empty/deeper");
  fs::create_symlink(outside, tree / "a/to-folder");
  fs::create_symlink(outside / "kept", tree / "a/b/to-file");
  fs::create_symlink("nowhere", tree / "dangling");

  const struct {
    const char* what;
    fs::path path;
  } cases[] = {{"a link to a folder", folder / "link"}, {"a tree", tree}, {"a file", folder / "file"},
               {"nothing", folder / "missing"}};
  fs::create_symlink(outside, folder / "link");
  test::writeFile(folder / "file", "z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::removeAll(c.path.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
    EXPECT_TRUE(fs::is_regular_file(outside / "kept"));
  }
}

}  // namespace
}  // namespace lumafen
