#include "install/kept_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

struct Facts {
  std::string content;
  fs::perms mode;
  fs::file_time_type modified;
  ino_t inode;
  bool operator==(const Facts&) const = default;
};

Facts factsOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return {test::readFile(path), fs::symlink_status(path).permissions(), fs::last_write_time(path), status.st_ino};
}

// Only a file the new copy holds unchanged (the same content, permissions and time)
// comes to share the installed file's data; the installed copy is never changed.
TEST(KeptCopyTest, NewCopySharesOnlyUnchangedFilesWithTheInstalledOne) {
  test::TempFolder folder;
  const fs::path installed = folder / "Lumafen.app", staged = folder / ".Lumafen.app-staged";
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
  const struct {
    const char* name;
    std::string installedContent, stagedContent;
    fs::perms stagedMode;
    bool otherTime;
    bool shared;
  } cases[] = {
      {"Contents/MacOS/Lumafen", "binary", "binary", fs::perms(0755), false, true},
      {"Contents/Resources/deep/same.txt", std::string(100000, 'a'), std::string(100000, 'a'), fs::perms(0644), false, true},
      {"Contents/Resources/empty", "", "", fs::perms(0644), false, true},
      {"Contents/Info.plist", "1.0.0", "1.1.0", fs::perms(0644), false, false},
      {"Contents/Resources/mode", "same", "same", fs::perms(0600), false, false},
      {"Contents/Resources/time", "same", "same", fs::perms(0644), true, false},
  };
  std::uint64_t expectedShared = 0;
  for (const auto& c : cases) {
    test::writeFile(installed / c.name, c.installedContent);
    test::writeFile(staged / c.name, c.stagedContent);
    fs::permissions(installed / c.name, c.shared ? c.stagedMode : fs::perms(0644));
    fs::permissions(staged / c.name, c.stagedMode);
    fs::last_write_time(installed / c.name, when);
    fs::last_write_time(staged / c.name, c.otherTime ? when + std::chrono::seconds(1) : when);
    if (c.shared) expectedShared += c.stagedContent.size();
  }
  test::writeFile(staged / "Contents/Resources/only-new", "new");
  test::writeFile(installed / "Contents/Resources/target", "link");
  fs::create_symlink("target", installed / "Contents/Resources/link");
  test::writeFile(staged / "Contents/Resources/link", "link");
  fs::last_write_time(staged / "Contents/Resources/link", fs::last_write_time(installed / "Contents/Resources/target"));

  std::map<std::string, Facts> before;
  for (const auto& entry : fs::recursive_directory_iterator(installed))
    if (!entry.is_directory()) before[entry.path().string()] = factsOf(entry.path());

  // The new copy's folders keep their times (the archive's), links made in them or not.
  const fs::path deep = staged / "Contents/Resources/deep";
  fs::last_write_time(deep, when - std::chrono::hours(1));
  const auto deepTime = fs::last_write_time(deep);

  EXPECT_EQ(shareUnchangedFiles(installed.string(), staged.string()), expectedShared);
  EXPECT_EQ(fs::last_write_time(deep), deepTime);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Facts old = factsOf(installed / c.name), now = factsOf(staged / c.name);
    EXPECT_EQ(now.content, c.stagedContent);
    EXPECT_EQ(now.mode, c.stagedMode);
    EXPECT_EQ(old.inode == now.inode, c.shared);
  }
  EXPECT_EQ(test::readFile(staged / "Contents/Resources/link"), "link");
  EXPECT_FALSE(fs::is_symlink(staged / "Contents/Resources/link"));
  for (const auto& [path, facts] : before) EXPECT_EQ(factsOf(path), facts) << path;
  // Nothing but the copies' own files: no temporary link stays behind.
  std::size_t stagedFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(staged)) stagedFiles += entry.is_regular_file();
  EXPECT_EQ(stagedFiles, std::size(cases) + 2);
  // Done again, it finds everything shared already.
  EXPECT_EQ(shareUnchangedFiles(installed.string(), staged.string()), 0u);
}

// The note of a rollback is one version on one line, in a regular file of at most
// 256 bytes; anything else there reads as no note, and a link is never followed.
TEST(KeptCopyTest, RollbackNoteIsReadOnlyAsASmallRegularFile) {
  test::TempFolder folder;
  const std::string bundle = (folder / "Lumafen.app").string();
  const fs::path note = rollbackNoteOf(bundle);
  EXPECT_EQ(note, folder / ".Lumafen.app.rolled-back-from");
  EXPECT_EQ(rolledBackFrom(bundle), std::nullopt);
  noteRollbackFrom(bundle, "2.0.0");
  EXPECT_EQ(test::readFile(note), "2.0.0\n");
  EXPECT_EQ(rolledBackFrom(bundle), "2.0.0");
  forgetRollback(bundle);
  EXPECT_FALSE(fs::exists(note));
  forgetRollback(bundle);

  const struct {
    std::string content;
    std::optional<std::string> read;
  } cases[] = {
      {"1.1.0\n", "1.1.0"},
      {"1.1.0", "1.1.0"},
      {std::string(255, '7') + "\n", std::string(255, '7')},
      {std::string(256, '7'), std::string(256, '7')},
      {std::string(257, '7'), std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"1.1.0\n1.2.0\n", std::nullopt},
      {"1.1.0\r\n", std::nullopt},
      {std::string("1.1\0.0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    test::writeFile(note, c.content);
    EXPECT_EQ(rolledBackFrom(bundle), c.read) << c.content.size() << " bytes";
  }
  fs::remove(note);
  test::writeFile(folder / "elsewhere", "1.1.0\n");
  fs::create_symlink(folder / "elsewhere", note);
  EXPECT_EQ(rolledBackFrom(bundle), std::nullopt);
  fs::remove(note);
  fs::create_directory(note);
  EXPECT_EQ(rolledBackFrom(bundle), std::nullopt);
  fs::remove(note);
  ASSERT_EQ(::mkfifo(note.c_str(), 0644), 0);
  EXPECT_EQ(rolledBackFrom(bundle), std::nullopt);  // never waits for a writer
}

}  // namespace
}  // namespace lumafen
