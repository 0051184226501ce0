#include "install/delta_plan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/failure.h"
#include "support/sha256_hex.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using Kind = ManifestEntry::Kind;

/// An item as a release or an installed copy holds it; `content` is a link's target.
struct Item {
  std::string path;
  Kind kind = Kind::file;
  std::string content;
  unsigned mode = 0644;
};

/// A manifest of `items` under "Lumafen.app", each entry's range right after the
/// one before, as big as a local header, its name and its bytes stored.
Manifest manifestOf(const std::vector<Item>& items, std::uint64_t padding = 0) {
  Manifest manifest;
  manifest.archiveSha256 = std::string(64, 'a');
  std::uint64_t offset = 0;
  auto add = [&](ManifestEntry entry, const std::string& content) {
    if (entry.kind != Kind::folder) {
      entry.size = content.size();
      entry.sha256 = test::sha256Hex(content);
    }
    entry.offset = offset;
    entry.length = 30 + entry.path.size() + content.size();
    offset += entry.length;
    manifest.entries.push_back(std::move(entry));
  };
  auto entryOf = [](std::string path, Kind kind, unsigned mode) {
    ManifestEntry entry;
    entry.path = std::move(path);
    entry.kind = kind;
    entry.mode = mode;
    return entry;
  };
  add(entryOf("Lumafen.app", Kind::folder, 0755), "");
  for (const Item& item : items) add(entryOf("Lumafen.app/" + item.path, item.kind, item.mode), item.content);
  manifest.archiveSize = offset + padding;
  return manifest;
}

void installItems(const fs::path& app, const std::vector<Item>& items) {
  fs::create_directories(app);
  for (const Item& item : items) {
    const fs::path path = app / item.path;
    fs::create_directories(path.parent_path());
    if (item.kind == Kind::folder) fs::create_directories(path);
    else if (item.kind == Kind::link) fs::create_symlink(item.content, path);
    else {
      test::writeFile(path, item.content);
      fs::permissions(path, static_cast<fs::perms>(item.mode));
    }
  }
}

// Each case: what the installed copy holds at one path and what the release holds
// there; the entry is reused exactly when its kind, mode, size and bytes match.
TEST(DeltaPlan, ReusesExactlyTheEntriesThatMatchTheInstalledCopy) {
  struct Case {
    const char* what;
    std::optional<Item> installed, release;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"unchanged", Item{"a", Kind::file, "same bytes"}, Item{"a", Kind::file, "same bytes"}, true},
      {"changed", Item{"a", Kind::file, "old bytes!"}, Item{"a", Kind::file, "new bytes!"}, false},
      {"changed size", Item{"a", Kind::file, "old"}, Item{"a", Kind::file, "longer new"}, false},
      {"added", std::nullopt, Item{"a", Kind::file, "new"}, false},
      {"mode changed", Item{"a", Kind::file, "tool", 0644}, Item{"a", Kind::file, "tool", 0755}, false},
      {"executable unchanged", Item{"a", Kind::file, "tool", 0755}, Item{"a", Kind::file, "tool", 0755}, true},
      {"file to folder", Item{"a", Kind::file, ""}, Item{"a", Kind::folder, ""}, false},
      {"folder to file", Item{"a", Kind::folder, ""}, Item{"a", Kind::file, ""}, false},
      {"file to link", Item{"a", Kind::file, "target"}, Item{"a", Kind::link, "target"}, false},
      {"link to file", Item{"a", Kind::link, "target"}, Item{"a", Kind::file, "target"}, false},
      {"link unchanged", Item{"a", Kind::link, "../x"}, Item{"a", Kind::link, "../x"}, true},
      {"link retargeted", Item{"a", Kind::link, "../x"}, Item{"a", Kind::link, "../y"}, false},
      {"folder to link", Item{"a", Kind::folder, ""}, Item{"a", Kind::link, "b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder folder;
    const fs::path app = folder / "Lumafen.app";
    installItems(app, c.installed ? std::vector<Item>{*c.installed} : std::vector<Item>{});
    const Manifest manifest = manifestOf({*c.release}, 1 << 20);
    const DeltaPlan plan = planUpdate(manifest, "Lumafen.app", app.string());
    ASSERT_EQ(plan.entries.size(), 2u);
    EXPECT_EQ(plan.entries[0].path, "");
    EXPECT_FALSE(plan.entries[0].reused);
    EXPECT_EQ(plan.entries[1].path, "a");
    EXPECT_EQ(plan.entries[1].reused, c.reused);
    const ManifestEntry& entry = manifest.entries[1];
    EXPECT_EQ(plan.bytesReused, c.reused ? entry.size : 0);
    EXPECT_EQ(plan.bytesToFetch, c.reused || entry.kind == Kind::folder ? 0 : entry.length);
  }
}

// A whole copy at once, hashed by several workers: files changed by hand or
// missing are fetched, files the release dropped are not carried, entries outside
// the app are no part of the plan, and the half-the-archive rule decides.
TEST(DeltaPlan, PlansAWholeCopyInTheManifestsOrder) {
  test::TempFolder folder;
  const fs::path app = folder / "Lumafen.app";
  std::vector<Item> release;
  for (int i = 0; i < 40; ++i)
    release.push_back({"Contents/Resources/r" + std::to_string(i), Kind::file, std::string(1000 + i, 'r')});
  release.push_back({"Contents/MacOS", Kind::folder, ""});
  release.push_back({"Contents/MacOS/Lumafen", Kind::file, "new executable", 0755});
  std::vector<Item> installed = release;
  installed[3].content[10] = 'X';                       // changed by hand, same size
  installed.erase(installed.begin() + 5);               // missing from the copy
  installed.push_back({"Contents/dropped", Kind::file, "gone in the release"});
  installed.back().mode = 0644;
  installed[installed.size() - 2].content = "old executable";  // the changed executable
  installItems(app, installed);

  Manifest manifest = manifestOf(release, 1 << 20);
  ManifestEntry outside;
  outside.path = "README";
  outside.size = 1;
  outside.sha256 = std::string(64, 'b');
  manifest.entries.push_back(outside);
  const DeltaPlan plan = planUpdate(manifest, "Lumafen.app", app.string(), 4);
  ASSERT_EQ(plan.entries.size(), release.size() + 1);
  std::map<std::string, bool> reused;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    EXPECT_EQ(plan.entries[i].entry, i);
    reused[plan.entries[i].path] = plan.entries[i].reused;
  }
  EXPECT_FALSE(reused.contains("Contents/dropped"));
  EXPECT_FALSE(reused.at("Contents/Resources/r3"));
  EXPECT_FALSE(reused.at("Contents/Resources/r5"));
  EXPECT_FALSE(reused.at("Contents/MacOS/Lumafen"));
  std::uint64_t expectedReused = 0, expectedFetched = 0;
  for (std::size_t i = 0; i < release.size(); ++i) {
    const bool changed = i == 3 || i == 5 || release[i].path == "Contents/MacOS/Lumafen";
    if (release[i].kind == Kind::folder) continue;
    EXPECT_EQ(reused.at(release[i].path), !changed) << release[i].path;
    (changed ? expectedFetched : expectedReused) +=
        changed ? manifest.entries[i + 1].length : manifest.entries[i + 1].size;
  }
  EXPECT_EQ(plan.bytesReused, expectedReused);
  EXPECT_EQ(plan.bytesToFetch, expectedFetched);
  EXPECT_TRUE(plan.worthwhile(manifest));
  // The same changes in an archive not much larger than them are not worth it.
  const Manifest tight = manifestOf(release);
  EXPECT_FALSE(planUpdate(tight, "Lumafen.app", (folder / "nothing").string()).worthwhile(tight));
}

// The installed copy is the user's to change: an item that is not what it was
// installed as is fetched, never reused, never read outside the app, and none
// holds the plan up. Each case puts something in place of "Contents/a", whose
// bytes the release and the item outside the app share.
TEST(DeltaPlan, ReusesNothingThatIsNotAPlainItemOfTheApp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& contents, const fs::path& outside)> make;
    std::string content = "the same bytes";
  };
  const std::vector<Case> cases = {
      {"the folder replaced by a link to a folder outside",
       [](const fs::path& contents, const fs::path& outside) {
         fs::remove_all(contents);
         fs::create_directory_symlink(outside, contents);
       }},
      {"the file replaced by a link to a file outside",
       [](const fs::path& contents, const fs::path& outside) {
         fs::remove(contents / "a");
         fs::create_symlink(outside / "a", contents / "a");
       }},
      {"the file replaced by a link to /dev/zero",
       [](const fs::path& contents, const fs::path&) {
         fs::remove(contents / "a");
         fs::create_symlink("/dev/zero", contents / "a");
       }},
      {"the file made a huge sparse one", [](const fs::path& contents, const fs::path&) {
         fs::resize_file(contents / "a", std::uintmax_t{1} << 40);
       }},
      {"the file made unreadable", [](const fs::path& contents, const fs::path&) {
         fs::permissions(contents / "a", fs::perms::none);
       }},
      {"an empty file replaced by a FIFO",
       [](const fs::path& contents, const fs::path&) {
         fs::remove(contents / "a");
         ASSERT_EQ(::mkfifo((contents / "a").c_str(), 0644), 0);
       },
       ""},
      {"an empty file replaced by a socket",
       [](const fs::path& contents, const fs::path&) {
         fs::remove(contents / "a");
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (contents / "a").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       ""},
      {"an empty file replaced by a link to a device",
       [](const fs::path& contents, const fs::path&) {
         fs::remove(contents / "a");
         fs::create_symlink("/dev/null", contents / "a");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder folder;
    const fs::path app = folder / "Lumafen.app";
    const std::vector<Item> release = {{"Contents", Kind::folder, ""}, {"Contents/a", Kind::file, c.content}};
    installItems(app, release);
    installItems(folder / "outside", {{"a", Kind::file, c.content}});
    c.make(app / "Contents", folder / "outside");
    const DeltaPlan plan = planUpdate(manifestOf(release, 1 << 20), "Lumafen.app", app.string());
    ASSERT_EQ(plan.entries.size(), 3u);
    EXPECT_EQ(plan.entries[2].path, "Contents/a");
    EXPECT_FALSE(plan.entries[2].reused);
    EXPECT_EQ(plan.bytesReused, 0u);
  }
}

// A manifest that does not fit the release's archive or app is refused.
TEST(DeltaPlan, RefusesManifestsThatLie) {
  const Manifest good = manifestOf({{"Contents", Kind::folder, ""}, {"Contents/a", Kind::file, "aaa"},
                                    {"Contents/b", Kind::file, "bbb"}},
                                   100);
  EXPECT_NO_THROW(checkManifest(good, good.archiveSha256, "Lumafen.app"));
  struct Case {
    const char* what;
    std::function<void(Manifest&)> lie;
    std::string digest = std::string(64, 'a');
  };
  // Paths, kinds and ranges are readManifest's to check; these are the plan's own.
  const std::vector<Case> cases = {
      {"another archive", [](Manifest&) {}, std::string(64, 'c')},
      {"a range too short for its header", [](Manifest& m) { m.entries[3].length = 20; }},
      {"the app as a file", [](Manifest& m) { m.entries[0] = m.entries[2], m.entries[0].path = "Lumafen.app"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest lying = good;
    c.lie(lying);
    EXPECT_THROW(checkManifest(lying, c.digest, "Lumafen.app"), Failure);
  }
}

}  // namespace
}  // namespace lumafen
