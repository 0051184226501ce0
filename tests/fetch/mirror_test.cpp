#include "fetch/mirror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/failure.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

TEST(MirrorTest, TheArchiveKeepsItsPathAndQueryOnTheMirror) {
  const struct {
    const char* mirror;
    const char* archive;
    const char* fetched;
  } cases[] = {
      {"http://cache.site:8080", "https://store.lumafen.app/downloads/lumafen-2.4.1-arm64.zip",
       "http://cache.site:8080/downloads/lumafen-2.4.1-arm64.zip"},
      {"http://cache.site/lumafen//", "https://cdn.example/r/a%20b.zip?sig=1&x=%2F",
       "http://cache.site/lumafen/r/a%20b.zip?sig=1&x=%2F"},
      // The store's password stays with the store.
      {"https://u:p@cache.site/", "https://alice:S3cret@store.example/a.zip", "https://u:p@cache.site/a.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirroredUrl(c.mirror, c.archive), c.fetched) << c.archive;
  EXPECT_THROW((void)mirroredUrl("http://cache.site", "not an address"), Failure);
}

TEST(MirrorTest, OnlyWebAddressesWithAHostServe) {
  for (const char* usable : {"http://cache.site", "https://cache.site:8443/lumafen/", "http://u:p@10.0.0.5/",
                             "http://[::1]:8080"})
    EXPECT_NO_THROW(checkMirror(usable, "")) << usable;
  try {
    checkMirror("file:///srv/cache", "/etc/lumafen-setup/mirror");
    FAIL() << "a file address was taken";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "The mirror address file:///srv/cache set in /etc/lumafen-setup/mirror can't be used: a mirror is "
                 "reached over http or https.");
  }
}

TEST(MirrorTest, TheSettingFileHoldsOneAddress) {
  test::TempFolder folder;
  EXPECT_FALSE(mirrorSettingIn((folder / "absent").string()).url);
  EXPECT_FALSE(mirrorSettingIn(folder.path().string()).url) << "no file, no mirror";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the settings file";
  fs::permissions(folder.path(), fs::perms::owner_all);
  const fs::path file = folder / kMirrorFileName;
  const struct {
    const char* text;
    std::optional<std::string> url;
    std::string note;
  } cases[] = {
      {"\n# the site's cache\n\t http://cache.site:3142 \r\n\n", "http://cache.site:3142", ""},
      {"# none yet\n", std::nullopt, ""},
      {"http://a.site\nhttp://b.site\n", std::nullopt, ": it must hold one address on one line."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeFile(file, c.text);
    const MirrorSetting setting = mirrorSettingIn(folder.path().string());
    EXPECT_EQ(setting.url, c.url);
    EXPECT_EQ(setting.notes, c.note.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Ignored the mirror set in " + file.string() +
                                                                       c.note});
  }
  fs::remove(file);
  fs::create_symlink("/etc/hostname", file);
  EXPECT_EQ(mirrorSettingIn(folder.path().string()).notes,
            std::vector<std::string>{"Ignored the mirror set in " + file.string() + ": it is a symbolic link."});
}

// The whole administrators' folder is read only when root alone could have put it
// there: the folders above it count too, reached through links as the system reaches them.
TEST(MirrorTest, TheFoldersAboveTheSettingMustBeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the settings file";
  test::TempFolder base;
  const fs::path above = base / "etc", folder = above / "lumafen-setup";
  fs::create_directories(folder);
  test::writeFile(folder / kMirrorFileName, "http://cache.site\n");
  fs::create_directory_symlink(folder, base / "linked");
  const struct {
    const char* name;
    fs::perms above;
    uid_t owner;
    std::string note;
  } cases[] = {
      {"root's alone", fs::perms::owner_all, 0, ""},
      {"writable by others", fs::perms::all, 0,
       ": users other than root may change the folder " + above.string() + " above it."},
      {"writable by the group", fs::perms::owner_all | fs::perms::group_write, 0,
       ": users other than root may change the folder " + above.string() + " above it."},
      {"sticky, as /tmp", fs::perms::all | fs::perms::sticky_bit, 0, ""},
      {"another user's", fs::perms::owner_all, 65534, ": the folder " + above.string() + " above it isn't owned by root."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(above, c.above);
    ASSERT_EQ(::chown(above.c_str(), c.owner, 0), 0);
    for (const fs::path& through : {folder, base / "linked"}) {
      const MirrorSetting setting = mirrorSettingIn(through.string());
      EXPECT_EQ(setting.url, c.note.empty() ? std::optional<std::string>("http://cache.site") : std::nullopt);
      EXPECT_EQ(setting.notes, c.note.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"Ignored the mirror set in " +
                                                                         (through / kMirrorFileName).string() + c.note});
    }
  }
  ASSERT_EQ(::chown(above.c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace lumafen
