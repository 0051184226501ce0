// "ditto -a": an update's new copy built from the installed copy and the fetched
// ranges of the release's archive, as the installer plans it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_paths.h"
#include "install/delta_plan.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/zip_fixtures.h"
#include "tree_snapshot.h"
#include "zip_manifest.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

void writeRelease(const fs::path& root, const std::function<void(const fs::path& contents)>& change) {
  const fs::path contents = root / "Lumafen.app/Contents";
  writeFile(contents / "MacOS/Lumafen", "#!/bin/sh\necho 1.0\n");
  fs::permissions(contents / "MacOS/Lumafen", fs::perms(0755));
  writeFile(contents / "Info.plist", "<plist>1.0</plist>");
  for (int i = 0; i < 30; ++i)
    writeFile(contents / "Resources" / ("r" + std::to_string(i) + ".txt"), std::string(3000 + 97 * i, char('a' + i % 26)));
  writeFile(contents / "Resources/tool", "tool bytes");
  writeFile(contents / "Resources/will-go", "dropped in the point release");
  writeFile(contents / "Resources/becomes-folder", "a file first");
  fs::create_symlink("Resources/r1.txt", contents / "current");
  fs::create_symlink("r2.txt", contents / "Resources/retargeted");
  fs::create_directories(contents / "Empty");
  change(contents);
}

// The release a point release is made from, the point release, and the earlier
// copy as a full install of the first left it.
struct Releases {
  TempFolder temp;
  fs::path installed = temp / "into/Lumafen.app";
  fs::path archive = temp / "v2.zip";
  Manifest manifest;

  Releases() {
    writeRelease(temp / "v1", [](const fs::path&) {});
    writeRelease(temp / "v2", [](const fs::path& contents) {
      writeFile(contents / "MacOS/Lumafen", "#!/bin/sh\necho 1.0.1 with more\n");
      writeFile(contents / "Info.plist", "<plist>1.1</plist>");
      writeFile(contents / "Resources/r7.txt", std::string(3000 + 97 * 7, 'Z'));
      writeFile(contents / "Resources/added", "new in the point release");
      fs::remove(contents / "Resources/will-go");
      fs::permissions(contents / "Resources/tool", fs::perms(0755));
      fs::remove(contents / "Resources/becomes-folder");
      writeFile(contents / "Resources/becomes-folder/inside", "now a folder");
      fs::remove(contents / "Resources/retargeted");
      fs::create_symlink("r3.txt", contents / "Resources/retargeted");
      writeFile(contents / "Private/key", "kept to its owner");
      fs::permissions(contents / "Private", fs::perms(0700));
    });
    zipFolder(temp / "v1", temp / "v1.zip", ZipTool::InfoZip);
    zipFolder(temp / "v2", archive, ZipTool::InfoZip);
    const ProgramResult unpacked = runProgram(helperProgram("ditto"), {"-x", "-k", (temp / "v1.zip").string(), (temp / "into").string()});
    if (unpacked.status != 0) throw std::runtime_error(unpacked.err);
    manifest = manifestOfZip(archive);
  }

  /// The archive as an update has it: only the ranges of the entries to fetch
  /// written, at their offsets, the rest a hole.
  fs::path partialArchive(const DeltaPlan& plan) const {
    const fs::path partial = temp.path() / "partial.zip";
    std::ifstream whole(archive, std::ios::binary);
    std::fstream out(partial, std::ios::binary | std::ios::out | std::ios::trunc);
    for (const PlannedEntry& planned : plan.entries) {
      const ManifestEntry& entry = manifest.entries[planned.entry];
      if (planned.reused || entry.kind == ManifestEntry::Kind::folder) continue;
      std::string bytes(entry.length, '\0');
      whole.seekg(static_cast<std::streamoff>(entry.offset));
      whole.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.seekp(static_cast<std::streamoff>(entry.offset));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    fs::resize_file(partial, manifest.archiveSize);
    return partial;
  }

  ProgramResult assemble(const DeltaPlan& plan, const fs::path& partial, const fs::path& into,
                         const std::vector<std::string>& env = {}) const {
    const fs::path planFile = temp.path() / "plan";
    std::ofstream(planFile, std::ios::binary) << assemblyPlanText(plan, manifest, "Lumafen.app");
    return runProgram(helperProgram("ditto"), {"-a", planFile.string(), partial.string(), installed.string(), into.string()}, env);
  }

  /// What a full install of the point release holds, times left out: reused
  /// files keep the installed copy's times.
  TreeSnapshot expected() const {
    runProgram(helperProgram("ditto"), {"-x", "-k", archive.string(), (temp / "full").string()});
    return withoutTimes(snapshotTree(temp / "full/Lumafen.app"));
  }

  static TreeSnapshot withoutTimes(TreeSnapshot tree) {
    for (auto& [path, entry] : tree) entry.mtime = 0, entry.mtimeNanoseconds = 0;
    return tree;
  }
};

ino_t inodeOf(const fs::path& path) {
  struct stat item {};
  return ::lstat(path.c_str(), &item) == 0 ? item.st_ino : 0;
}

// Linked, cloned or copied, the new copy holds exactly the point release: the
// changed, added, re-moded and re-kinded entries fetched, the dropped one gone,
// the rest reused, and the installed copy not changed at all (times included).
// Folders get the release's modes whatever the umask they are made under.
TEST(DittoAssemble, BuildsExactlyTheReleaseBesideAnUntouchedCopy) {
  const struct {
    const char* way;
    mode_t umask;
    const char* jobs;
  } cases[] = {{"link", 022, "8"}, {"clone", 022, "8"}, {"copy", 022, "8"}, {"link", 077, "8"}, {"link", 022, "1"}};
  for (const auto [way, mask, jobs] : cases) {
    SCOPED_TRACE(std::string(way) + " under umask " + std::to_string(mask) + " with " + jobs + " workers");
    const mode_t previous = ::umask(mask);
    struct Restore {
      mode_t mask;
      ~Restore() { ::umask(mask); }
    } restore{previous};
    Releases releases;
    checkManifest(releases.manifest, releases.manifest.archiveSha256, "Lumafen.app");
    const DeltaPlan plan = planUpdate(releases.manifest, "Lumafen.app", releases.installed.string());
    std::size_t fetched = 0;
    for (const PlannedEntry& planned : plan.entries)
      fetched += !planned.reused && releases.manifest.entries[planned.entry].kind != ManifestEntry::Kind::folder;
    EXPECT_EQ(fetched, 8u);  // Lumafen, Info.plist, r7, added, tool, becomes-folder/inside, retargeted, Private/key
    const TreeSnapshot before = snapshotTree(releases.installed);
    const fs::path staged = releases.temp / "into/.Lumafen.app-staged";
    const ProgramResult result = releases.assemble(plan, releases.partialArchive(plan), staged,
                                                   {std::string("LUMAFEN_DITTO_REUSE=") + way,
                                                    std::string("LUMAFEN_DITTO_JOBS=") + jobs});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Releases::withoutTimes(snapshotTree(staged)), releases.expected());
    EXPECT_EQ(snapshotTree(releases.installed), before);
    const bool linked = inodeOf(staged / "Contents/Resources/r1.txt") == inodeOf(releases.installed / "Contents/Resources/r1.txt");
    EXPECT_EQ(linked, std::string(way) == "link");
    EXPECT_NE(inodeOf(staged / "Contents/MacOS/Lumafen"), inodeOf(releases.installed / "Contents/MacOS/Lumafen"));
  }
}

// A file with another name than the installed copy's (a link the user made
// elsewhere) or another owner is copied, not linked: writing through that name,
// or its owner, never changes the new copy. The copy's own files are linked.
TEST(DittoAssemble, LinksOnlyFilesThatTheInstalledCopyAloneHolds) {
  Releases releases;
  const fs::path contents = releases.installed / "Contents/Resources";
  const fs::path elsewhere = releases.temp / "home-link";
  fs::create_hard_link(contents / "r1.txt", elsewhere);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((contents / "r2.txt").c_str(), 4242, 4242), 0);
  }
  const DeltaPlan plan = planUpdate(releases.manifest, "Lumafen.app", releases.installed.string());
  const fs::path staged = releases.temp / "into/.Lumafen.app-staged";
  const ProgramResult result = releases.assemble(plan, releases.partialArchive(plan), staged);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Releases::withoutTimes(snapshotTree(staged)), releases.expected());
  EXPECT_NE(inodeOf(staged / "Contents/Resources/r1.txt"), inodeOf(contents / "r1.txt"));
  if (root) {
    EXPECT_NE(inodeOf(staged / "Contents/Resources/r2.txt"), inodeOf(contents / "r2.txt"));
  }
  EXPECT_EQ(inodeOf(staged / "Contents/Resources/r3.txt"), inodeOf(contents / "r3.txt"));
  const std::string was = readFile(staged / "Contents/Resources/r1.txt");
  std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << "written through the other name";
  EXPECT_EQ(readFile(staged / "Contents/Resources/r1.txt"), was);
}

// Bytes that are not what the manifest says stop the run before the new copy is
// kept: nothing is left at the staging place and the installed copy is as it was.
TEST(DittoAssemble, RefusesFetchedBytesThatFailTheirChecks) {
  struct Case {
    const char* what;
    std::function<void(Releases&, DeltaPlan&, const fs::path& partial)> spoil;
    const char* fragment;
  };
  auto firstFetched = [](const Releases& r, const DeltaPlan& plan) -> const ManifestEntry& {
    for (const PlannedEntry& planned : plan.entries)
      if (!planned.reused && r.manifest.entries[planned.entry].kind == ManifestEntry::Kind::file)
        return r.manifest.entries[planned.entry];
    throw std::logic_error("nothing fetched");
  };
  const std::vector<Case> cases = {
      {"a digest that lies",
       [&](Releases& r, DeltaPlan& plan, const fs::path&) {
         const_cast<ManifestEntry&>(firstFetched(r, plan)).sha256 = std::string(64, '0');
       },
       "fails its SHA-256 check"},
      {"a range never fetched",
       [&](Releases& r, DeltaPlan& plan, const fs::path& partial) {
         const ManifestEntry& entry = firstFetched(r, plan);
         std::fstream out(partial, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(static_cast<std::streamoff>(entry.offset));
         out << std::string(entry.length, '\0');
       },
       "has no local header where its range starts"},
      {"a range shifted", [&](Releases& r, DeltaPlan& plan, const fs::path&) {
         const_cast<ManifestEntry&>(firstFetched(r, plan)).length += 1;
       },
       "compressed size"},
      {"damaged data",
       [&](Releases& r, DeltaPlan& plan, const fs::path& partial) {
         const ManifestEntry& entry = firstFetched(r, plan);
         std::fstream out(partial, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(static_cast<std::streamoff>(entry.offset + entry.length - 2));
         out << "\xff\xff";
       },
       "partial.zip"},
      {"another name in the range's local header",
       [&](Releases& r, DeltaPlan& plan, const fs::path&) {
         const_cast<ManifestEntry&>(firstFetched(r, plan)).path += "-renamed";
       },
       "has another name in its local header"},
      {"another method than the local header's",
       [&](Releases& r, DeltaPlan& plan, const fs::path&) {
         auto& entry = const_cast<ManifestEntry&>(firstFetched(r, plan));
         entry.method = entry.method == 8 ? 0 : 8;
       },
       "has another method in its local header"},
      {"an installed file changed after the plan",
       [&](Releases& r, DeltaPlan&, const fs::path&) {
         writeFile(r.installed / "Contents/Resources/r1.txt", std::string(3000 + 97, 'q'));
       },
       "changed since the update was planned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Releases releases;
    DeltaPlan plan = planUpdate(releases.manifest, "Lumafen.app", releases.installed.string());
    const fs::path partial = releases.partialArchive(plan);
    c.spoil(releases, plan, partial);
    const TreeSnapshot before = snapshotTree(releases.installed);
    const fs::path staged = releases.temp / "into/.Lumafen.app-staged";
    const ProgramResult result = releases.assemble(plan, partial, staged);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_EQ(snapshotTree(releases.installed), before);
  }
}

// The plan is the installer's, read as outside input all the same: a number
// field is digits only, all of it, within its type.
TEST(DittoAssemble, RefusesPlanNumbersThatAreNotJustDigits) {
  for (const char* size : {" 5", "+5", "-1", " -1", "5 ", "18446744073709551616", ""}) {
    SCOPED_TRACE(std::string("size \"") + size + "\"");
    Releases releases;
    const DeltaPlan plan = planUpdate(releases.manifest, "Lumafen.app", releases.installed.string());
    std::istringstream text(assemblyPlanText(plan, releases.manifest, "Lumafen.app"));
    std::string out, line;
    std::getline(text, line);
    out += line + "\n";
    std::getline(text, line);  // the first entry: its size is the third field
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    ASSERT_GT(fields.size(), 3u);
    fields[2] = size;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
    out += "\n";
    while (std::getline(text, line)) out += line + "\n";
    const fs::path planFile = releases.temp.path() / "spoiled-plan";
    std::ofstream(planFile, std::ios::binary) << out;
    const fs::path staged = releases.temp / "into/.Lumafen.app-staged";
    const ProgramResult result =
        runProgram(helperProgram("ditto"), {"-a", planFile.string(), releases.partialArchive(plan).string(),
                                            releases.installed.string(), staged.string()});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("has a malformed number"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
  }
}

}  // namespace
}  // namespace lumafen::test
