// "ditto -x -k": zips made by Info-ZIP, bsdtar and by hand, benign and hostile.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"
#include "support/zip_fixtures.h"
#include "tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

ProgramResult extract(const fs::path& archive, const fs::path& folder,
                      const std::vector<std::string>& env = {}) {
  return runProgram(helperProgram("ditto"), {"-x", "-k", archive.string(), folder.string()}, env);
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool isEmptyFolder(const fs::path& folder) {
  return fs::is_directory(folder) && fs::is_empty(folder);
}

class DittoExtractTest : public ::testing::TestWithParam<ZipTool> {
 protected:
  TempFolder temp;
};

TEST_P(DittoExtractTest, KeepsLinksModesTimesAndContents) {
  makeSampleTree(temp / "source");
  zipFolder(temp / "source", temp / "sample.zip", GetParam());

  ProgramResult result = extract(temp / "sample.zip", temp / "new/parents/out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(snapshotTree(temp / "new/parents/out", true), snapshotTree(temp / "source", true));
  EXPECT_TRUE(fs::is_symlink(temp / "new/parents/out/Sample.app/Contents/Frameworks/Kit.framework/Kit"));
}

INSTANTIATE_TEST_SUITE_P(ZipTools, DittoExtractTest,
                         ::testing::Values(ZipTool::InfoZip, ZipTool::Bsdtar),
                         [](const auto& info) {
                           return info.param == ZipTool::InfoZip ? "InfoZip" : "Bsdtar";
                         });

TEST(DittoExtract, SkipsMacosxMetadata) {
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"__MACOSX/", 040755, ""},
                                   {"__MACOSX/._a.txt", 0100644, "resource fork"},
                                   {"a.txt", 0100644, "a"}});

  ProgramResult result = extract(temp / "a.zip", temp / "out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(temp / "out/a.txt"), "a");
  EXPECT_FALSE(fs::exists(temp / "out/__MACOSX"));
}

TEST(DittoExtract, DropsSetUidSetGidAndStickyBits) {
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"setuid", 0104755, "x"},
                                   {"setgid", 0102750, "x"},
                                   {"sticky/", 041777, ""},
                                   {"sticky/plain", 0100640, "x"}});

  ProgramResult result = extract(temp / "a.zip", temp / "out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(modeOf(temp / "out/setuid"), 0755u);
  EXPECT_EQ(modeOf(temp / "out/setgid"), 0750u);
  EXPECT_EQ(modeOf(temp / "out/sticky"), 0777u);
  EXPECT_EQ(modeOf(temp / "out/sticky/plain"), 0640u);
}

// Root passes every permission check, so the unwritable folder is only a test
// when the helper runs as an ordinary user. A folder its owner cannot enter
// ("sealed") gets its mode only after the folders inside it have theirs.
TEST(DittoExtract, ReadOnlyAndSealedFoldersStillReceiveTheirContents) {
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"locked/", 040555, ""},
                                   {"locked/inner/", 040500, ""},
                                   {"locked/inner/file", 0100444, "content"},
                                   {"locked/link", 0120777, "inner/file"},
                                   {"sealed/", 040600, ""},
                                   {"sealed/inner/", 040700, ""}});
  fs::permissions(temp.path(), fs::perms(0755));
  fs::create_directory(temp / "home");
  ProgramResult result;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((temp / "home").c_str(), 65534, 65534), 0);
    result = runProgram("setpriv", asNobody(helperProgram("ditto"),
                                            {"-x", "-k", (temp / "a.zip").string(),
                                             (temp / "home/out").string()}));
  } else {
    result = extract(temp / "a.zip", temp / "home/out");
  }

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(modeOf(temp / "home/out/locked"), 0555u);
  EXPECT_EQ(modeOf(temp / "home/out/locked/inner"), 0500u);
  EXPECT_EQ(modeOf(temp / "home/out/sealed"), 0600u);
  EXPECT_EQ(readFile(temp / "home/out/locked/inner/file"), "content");
  EXPECT_EQ(fs::read_symlink(temp / "home/out/locked/link"), "inner/file");
}

// `folder` `depth` times, then `last`: "a/a/a/f".
std::string deepName(const std::string& folder, int depth, const std::string& last) {
  std::string name;
  for (int i = 0; i < depth; ++i) name += folder;
  return name + last;
}

struct HostileCase {
  const char* label;
  std::vector<ZipEntrySpec> entries;  // "@OUT@" stands for the outside folder
  const char* message;
};

class DittoHostileArchiveTest : public ::testing::TestWithParam<std::tuple<HostileCase, int>> {};

// A hostile archive is refused, before anything is written or, for data that
// outgrows its declared size, as soon as it does: neither the target folder nor
// anything outside it is left.
TEST_P(DittoHostileArchiveTest, RefusedWithoutWritingAnything) {
  const auto& [hostile, jobs] = GetParam();
  TempFolder temp;
  fs::create_directory(temp / "outside");
  std::vector<ZipEntrySpec> entries = hostile.entries;
  for (auto& entry : entries) {
    for (std::string* text : {&entry.name, &entry.content}) {
      if (auto at = text->find("@OUT@"); at != std::string::npos)
        text->replace(at, 5, (temp / "outside").string());
    }
  }
  writeCraftedZip(temp / "hostile.zip", entries);

  ProgramResult result = extract(temp / "hostile.zip", temp / "work/out",
                                 {"LUMAFEN_DITTO_JOBS=" + std::to_string(jobs)});

  expectOneLineFailure(result, "ditto", hostile.message);
  EXPECT_TRUE(isEmptyFolder(temp / "outside"));
  EXPECT_FALSE(fs::exists(temp / "work"));
  EXPECT_FALSE(fs::exists(temp / "evil"));
}

const HostileCase kHostileCases[] = {
    {"DotDot", {{"fine.txt", 0100644, "ok"}, {"../evil", 0100644, "x"}}, "has a \"..\" component"},
    {"DotDotInside", {{"a/../../evil", 0100644, "x"}}, "has a \"..\" component"},
    {"Absolute", {{"fine.txt", 0100644, "ok"}, {"@OUT@/abs", 0100644, "x"}}, "absolute path"},
    {"FileThroughLink",
     {{"fine.txt", 0100644, "ok"}, {"evil", 0120777, "@OUT@"}, {"evil/x", 0100644, "x"}},
     "passes through the symbolic link \"evil\""},
    {"FileThroughLinkListedFirst",
     {{"evil/x", 0100644, "x"}, {"evil", 0120777, "@OUT@"}},
     "passes through the symbolic link \"evil\""},
    {"FolderThroughLink",
     {{"evil", 0120777, "@OUT@"}, {"evil/sub/", 040755, ""}},
     "passes through the symbolic link"},
    {"FileBeneathFile", {{"plain", 0100644, "x"}, {"plain/x", 0100644, "x"}}, "lies beneath the file"},
    {"LinkAndFileOnePath", {{"same", 0100644, "x"}, {"same", 0120777, "@OUT@/y"}}, "name one path"},
    {"CharacterDevice", {{"fine.txt", 0100644, "ok"}, {"tty", 020644, ""}}, "device file"},
    {"BlockDevice", {{"disk", 060644, ""}}, "device file"},
    {"Socket", {{"socket", 0140644, ""}}, "socket"},
    {"NewlineInName", {{"line\nbreak/../../evil", 0100644, "x"}}, "line\\x0abreak"},
    // libarchive compares sizes only after the last byte; these would fill the disk.
    {"InflatesBeyondItsSize",
     {{"fine.txt", 0100644, "ok"}, {"bomb", 0100644, "", 8 << 20, 1 << 20}},
     "\"bomb\" holds more than the 1048576 bytes its header declares"},
    {"InflatesBeyondItsSizeAfterDescriptor",
     {{"bomb", 0100644, "", 8 << 20, 1 << 20, true}, {"fine.txt", 0100644, "ok"}},
     "holds more than the 1048576 bytes"},
    {"DeclaresNoData", {{"bomb", 0100644, "", 1 << 20, 0}}, "holds more than the 0 bytes"},
    // Small enough to be inflated in one piece rather than streamed.
    {"SmallEntryInflatesBeyondItsSize",
     {{"bomb", 0100644, "", 8 << 20, 64 << 10}},
     "\"bomb\" holds more than the 65536 bytes its header declares"},
    // Two entries 8,000 folders deep (a 64 KB archive): refused at once.
    {"DeeperThanAPathMayGo",
     {{deepName("a/", 8000, "f"), 0100644, "x"}, {deepName("b/", 8000, "g"), 0100644, "x"}},
     "has a path of 16001 bytes, longer than the 4095 bytes the system allows"},
    {"LinkTargetBeyondAnyPath",
     {{"long", 0120777, std::string(4096, 'a')}},
     "whose target is longer than 4095 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DittoHostileArchiveTest,
                         ::testing::Combine(::testing::ValuesIn(kHostileCases),
                                            ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "Jobs" +
                                  std::to_string(std::get<1>(info.param));
                         });

// libarchive reads a FIFO entry as a regular file on purpose (Info-ZIP records
// that type for data it zipped from a pipe), so no FIFO can come out of a zip.
TEST(DittoExtract, FifoEntryBecomesARegularFile) {
  TempFolder temp;
  writeCraftedZip(temp / "a.zip", {{"from-a-pipe", 010644, "piped data"}});

  ProgramResult result = extract(temp / "a.zip", temp / "out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "out/from-a-pipe")));
  EXPECT_EQ(readFile(temp / "out/from-a-pipe"), "piped data");
}

// Links that were in the folder before the run are not followed either.
TEST(DittoExtract, LinkAlreadyInTargetIsNotEntered) {
  TempFolder temp;
  fs::create_directories(temp / "outside");
  fs::create_directories(temp / "out");
  fs::create_directory_symlink(temp / "outside", temp / "out/evil");
  writeCraftedZip(temp / "a.zip", {{"evil/x", 0100644, "x"}});

  ProgramResult result = extract(temp / "a.zip", temp / "out");

  expectOneLineFailure(result, "ditto", "symbolic link");
  EXPECT_TRUE(isEmptyFolder(temp / "outside"));
}

TEST(DittoExtract, LinkAlreadyInTargetIsReplacedNotWrittenThrough) {
  TempFolder temp;
  writeFile(temp / "outside/target", "untouched");
  fs::create_directories(temp / "out");
  fs::create_symlink(temp / "outside/target", temp / "out/file.txt");
  writeCraftedZip(temp / "a.zip", {{"file.txt", 0100644, "from the archive"}});

  ProgramResult result = extract(temp / "a.zip", temp / "out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(temp / "outside/target"), "untouched");
  EXPECT_FALSE(fs::is_symlink(temp / "out/file.txt"));
  EXPECT_EQ(readFile(temp / "out/file.txt"), "from the archive");
}

// An archive larger than the free space is refused before its first write.
// Each entry claims almost 4 GiB, together more than the disk holds (deflated:
// a stored entry's size is its data's).
TEST(DittoExtract, ArchiveThatDoesNotFitIsRefusedBeforeWriting) {
  TempFolder temp;
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(temp.path().c_str(), &disk), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  constexpr std::uint32_t kClaim = 0xfffff000;
  std::vector<ZipEntrySpec> entries;
  for (std::uint64_t claimed = 0; claimed <= free; claimed += kClaim)
    entries.push_back({"part" + std::to_string(entries.size()), 0100644, "", 1, kClaim});
  writeCraftedZip(temp / "huge.zip", entries);

  ProgramResult result = extract(temp / "huge.zip", temp / "work/out");

  expectOneLineFailure(result, "ditto", "its files take");
  EXPECT_NE(result.err.find(" free, less than the "), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(temp / "work"));
}

// Damage found while reading the contents comes after the first writes; the run
// removes what it wrote, so a target that did not exist is gone again. What is
// no regular file fails at once, a FIFO without a writer included.
TEST(DittoExtract, DamagedArchivesAreRefusedAndLeaveNothing) {
  TempFolder temp;
  writeCraftedZip(temp / "good.zip", {{"folder/", 040755, ""},
                                      {"folder/first.txt", 0100644, "first"},
                                      {"folder/second.txt", 0100644, std::string(4000, 'z')}});
  const std::string good = readFile(temp / "good.zip");
  writeFile(temp / "truncated.zip", good.substr(0, good.size() / 2));
  writeFile(temp / "not-a-zip.zip", "This is a text file, not an archive.\n");
  std::string corrupted = good;
  corrupted[corrupted.find(std::string(4000, 'z')) + 2000] = 'y';  // stored data: CRC breaks
  writeFile(temp / "corrupted.zip", corrupted);
  ASSERT_EQ(::mkfifo((temp / "fifo.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", temp / "device.zip");
  fs::create_directory(temp / "folder.zip");

  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c : {Case{"truncated.zip", "not a readable zip archive"},
                        Case{"not-a-zip.zip", "not a readable zip archive"},
                        Case{"corrupted.zip", "CRC"},
                        Case{"missing.zip", "No such file or directory"},
                        Case{"fifo.zip", "it is not a regular file"},
                        Case{"device.zip", "it is not a regular file"},
                        Case{"folder.zip", "it is a folder"}}) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.file) + " with jobs " + jobs);
      ProgramResult result =
          extract(temp / c.file, temp / "new/out", {std::string("LUMAFEN_DITTO_JOBS=") + jobs});
      expectOneLineFailure(result, "ditto", std::string("can't ") );
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      EXPECT_NE(result.err.find(c.file), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(temp / "new"));
    }
  }
}

// A run that fails in an existing folder takes away everything it made there -
// files from every worker, new folders and their contents - and leaves what was
// there before, folders the archive also names among it.
TEST(DittoExtract, AFailedRunIntoAnExistingFolderUndoesOnlyItsOwnWork) {
  TempFolder temp;
  std::vector<ZipEntrySpec> entries{{"kept/", 040755, ""}, {"sealed/", 040555, ""}};
  for (int n = 0; n < 300; ++n) {
    const std::string folder = n % 3 == 0 ? "kept/" : n % 3 == 1 ? "sealed/" : "new/deeper/";
    entries.push_back({folder + "file" + std::to_string(n), 0100644, std::string(100 + n, 'a')});
  }
  // The smallest file, so written last: its CRC fails once the others are in place.
  entries.push_back({"new/last.txt", 0100644, std::string(50, 'z')});
  writeCraftedZip(temp / "good.zip", entries);
  std::string corrupted = readFile(temp / "good.zip");
  corrupted[corrupted.find(std::string(50, 'z')) + 25] = 'y';  // stored data: CRC breaks
  writeFile(temp / "corrupted.zip", corrupted);

  // Every path under `root` with a file's bytes; folders' times change with
  // what comes and goes in them, so they are left out.
  auto listing = [](const fs::path& root) {
    std::map<std::string, std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      paths[fs::relative(entry.path(), root).string()] =
          entry.is_regular_file() ? readFile(entry.path()) : std::string("(folder)");
    return paths;
  };
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("jobs ") + jobs);
    const fs::path out = temp / ("out" + std::string(jobs));
    writeFile(out / "mine.txt", "the user's");
    fs::create_directories(out / "kept/empty");
    const auto before = listing(out);
    ProgramResult result = extract(temp / "corrupted.zip", out, {std::string("LUMAFEN_DITTO_JOBS=") + jobs});
    expectOneLineFailure(result, "ditto", "CRC");
    EXPECT_EQ(listing(out), before);
  }
}

// Where one entry's central-directory record and local header lie in a
// hand-made archive (entries in archive order, no comment).
struct EntryOffsets {
  std::size_t record = 0, local = 0;
};

std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t read32(const std::string& bytes, std::size_t at) {
  return read16(bytes, at) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}
void write16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
void write32(std::string& bytes, std::size_t at, std::uint32_t value) {
  write16(bytes, at, static_cast<std::uint16_t>(value & 0xffff));
  write16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

EntryOffsets lastEntry(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  std::size_t record = read32(zip, end + 16), last = record;
  const std::size_t directoryEnd = record + read32(zip, end + 12);
  while (record < directoryEnd) {
    last = record;
    record += 46 + read16(zip, record + 28) + read16(zip, record + 30) + read16(zip, record + 32);
  }
  return {last, read32(zip, last + 42)};
}

// Archives whose last entry lies about itself in ways no zip tool writes: each
// is refused with its reason, and nothing is left.
TEST(DittoExtract, EntriesThatLieAboutTheirDataAreRefused) {
  struct Case {
    const char* label;
    ZipEntrySpec entry;
    void (*patch)(std::string& zip, const EntryOffsets& at);
    const char* message;
  };
  const Case cases[] = {
      {"PPMd", {"packed", 0100644, "data"},
       [](std::string& zip, const EntryOffsets& at) { write16(zip, at.record + 10, 98); },
       "is compressed with PPMd (method 98), which is not supported"},
      {"encrypted", {"secret", 0100644, "data"},
       [](std::string& zip, const EntryOffsets& at) { write16(zip, at.record + 8, 1); },
       "is encrypted"},
      {"NUL in the name", {"a#b", 0100644, "data"},
       [](std::string& zip, const EntryOffsets& at) { zip[at.record + 47] = '\0'; },
       "has a NUL character in its name"},
      {"local header elsewhere", {"moved", 0100644, "data"},
       [](std::string& zip, const EntryOffsets& at) { write32(zip, at.record + 42, 3); },
       "the local header of the entry \"moved\" is damaged"},
      {"data beyond the archive", {"long", 0100644, "data"},
       [](std::string& zip, const EntryOffsets& at) { write32(zip, at.record + 20, 0x7fffffff); },
       "lies outside the archive's data"},
      {"deflated data cut short, inflated whole", {"short", 0100644, "", 64 << 10},
       [](std::string& zip, const EntryOffsets& at) {
         write32(zip, at.record + 20, read32(zip, at.record + 20) / 2);
       },
       "the data of the entry \"short\" is damaged"},
      {"deflated data cut short, streamed", {"short", 0100644, "", 4 << 20},
       [](std::string& zip, const EntryOffsets& at) {
         write32(zip, at.record + 20, read32(zip, at.record + 20) / 2);
       },
       "the data of the entry \"short\" is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder temp;
    writeCraftedZip(temp / "a.zip", {{"fine.txt", 0100644, "ok"}, c.entry});
    std::string zip = readFile(temp / "a.zip");
    c.patch(zip, lastEntry(zip));
    writeFile(temp / "a.zip", zip);

    ProgramResult result = extract(temp / "a.zip", temp / "new/out");

    expectOneLineFailure(result, "ditto", c.message);
    EXPECT_FALSE(fs::exists(temp / "new"));
  }
}

// Valid, if of little use: the folder is made and stays empty.
TEST(DittoExtract, ArchiveWithoutEntriesGivesAnEmptyFolder) {
  TempFolder temp;
  writeCraftedZip(temp / "empty.zip", {});
  ASSERT_EQ(fs::file_size(temp / "empty.zip"), 22u);

  ProgramResult result = extract(temp / "empty.zip", temp / "new/out");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(isEmptyFolder(temp / "new/out"));
}

TEST(DittoUsage, OtherUsesPrintUsage) {
  const std::vector<std::vector<std::string>> uses = {
      {}, {"-x"}, {"-x", "-k", "a.zip"}, {"-k", "a.zip", "out"}, {"-x", "a.zip", "out"},
      {"-x", "-k", "a.zip", "out", "more"}, {"-c", "-k", "src", "out.zip"}, {"only-one"},
      {"a", "b", "c"}};
  expectUsageFailures("ditto", uses);
}

// Entries that share bytes of the archive (the "overlap" zip bomb: each entry's
// data holds the next entry) are refused before anything is written.
TEST(DittoExtract, OverlappingEntriesAreRefusedBeforeWriting) {
  TempFolder temp;
  BuiltZip bomb;
  bomb.entries.push_back({.name = "first", .data = std::string(1000, 'x'), .declaredBeyond = 20});
  bomb.entries.push_back({.name = "second", .data = "y"});
  writeBuiltZip(temp / "bomb.zip", bomb);

  ProgramResult result = extract(temp / "bomb.zip", temp / "new/out");

  expectOneLineFailure(result, "ditto", "the entries \"first\" and \"second\" share bytes of the archive");
  EXPECT_FALSE(fs::exists(temp / "new"));
}

// Deep folders in two chains: made from their parents, with few descriptors open
// at once (the run gets 160, where holding every folder of a chain open would
// take 300 for each worker), and each chain walked once.
TEST(DittoExtract, DeepFoldersAreMadeWithFewDescriptors) {
  TempFolder temp;
  constexpr int kDepth = 300;
  writeCraftedZip(temp / "deep.zip", {{deepName("a/", kDepth, "f"), 0100644, "one"},
                                      {deepName("b/", kDepth, "g"), 0100644, "two"},
                                      {deepName("a/", kDepth / 2, "h"), 0100644, "three"}});

  ProgramResult result = runProgram(
      "sh", {"-c", "ulimit -n 160 && exec \"$0\" \"$@\"", helperProgram("ditto"), "-x", "-k",
             (temp / "deep.zip").string(), (temp / "out").string()});

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(temp / "out" / deepName("a/", kDepth, "f")), "one");
  EXPECT_EQ(readFile(temp / "out" / deepName("b/", kDepth, "g")), "two");
  EXPECT_EQ(readFile(temp / "out" / deepName("a/", kDepth / 2, "h")), "three");
}

// Archives the common readers open, though no plain writer makes them: each is
// unpacked as bsdtar unpacks it, or, for the one bsdtar cannot open (a stub
// before zip64 records), as Info-ZIP's unzip and Python's zipfile do. (Info-ZIP
// and zipfile open each of the others too.) Sizes that wrapped are unpacked as
// unzip and zipfile unpack them, to the data's 5 bytes: bsdtar writes the 5
// bytes and then a hole up to the declared 4 GiB.
TEST(DittoExtract, OpensWhatPeersOpen) {
  TempFolder temp;
  writeCraftedZip(temp / "python.zip", {{"app/", 040755, ""},
                                        {"app/run", 0100755, "#!/bin/sh\n"},
                                        {"app/data", 0100644, "", 100000},
                                        {"app/late", 0100644, "descriptor", 0, std::nullopt, true}});
  const std::string python = readFile(temp / "python.zip");
  const std::vector<BuiltEntry> built = {{.name = "dir/", .mode = 040755},
                                         {.name = "dir/a", .data = "alpha", .zip64 = true},
                                         {.name = "dir/b", .data = "beta", .descriptor = true}};
  // A 32-bit size count wrapped: "hello" declared as 4 GiB + 5 bytes, stored
  // and deflated.
  constexpr std::uint64_t kWrapped = (1ull << 32) + 5;
  const std::vector<BuiltEntry> wrapped = {
      {.name = "stored", .data = "hello", .declaredSize = kWrapped},
      {.name = "deflated", .data = std::string("\xcbH\xcd\xc9\xc9\x07\x00", 7), .method = 8,
       .declaredSize = kWrapped, .crc = crc32Of("hello")}};
  // The end record's comment length says 100 bytes; `comment` are all there are.
  auto shortComment = [&](const std::string& comment) {
    std::string zip = python;
    zip[zip.size() - 2] = 100;
    return zip + comment;
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    const char* note;
    bool unzipOnly = false;
  };
  const Case cases[] = {
      {"padding after the end record",
       [&](const fs::path& file) { writeFile(file, python + std::string(4096, '\0')); }, ""},
      {"stub in front", [&](const fs::path& file) { writeFile(file, "#!/bin/sh\nexit 1\n" + python); },
       "starts with 17 bytes that are not part of its zip data"},
      {"zip64 end records, old fields 0xFFFF",
       [&](const fs::path& file) { writeBuiltZip(file, {.entries = built, .zip64End = true}); }, ""},
      {"zip64 end records behind a stub",
       [&](const fs::path& file) {
         writeBuiltZip(file, {.entries = built, .stub = std::string(300, 's'), .zip64End = true});
       },
       "starts with 300 bytes", true},
      {"sizes declared 4 GiB larger than the data",
       [&](const fs::path& file) { writeBuiltZip(file, {.entries = wrapped}); }, "", true},
      {"an end record whose comment the file cuts short",
       [&](const fs::path& file) { writeFile(file, shortComment("only ten..")); }, ""},
      {"an end record whose comment is missing",
       [&](const fs::path& file) { writeFile(file, shortComment("")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = temp / "case.zip";
    c.make(archive);
    fs::remove_all(temp / "ours");
    fs::remove_all(temp / "theirs");
    fs::create_directories(temp / "theirs");

    ProgramResult ours = extract(archive, temp / "ours");
    ProgramResult theirs =
        c.unzipOnly
            ? runProgram("unzip", {"-q", archive.string(), "-d", (temp / "theirs").string()})
            : runProgram("bsdtar", {"-xf", archive.string(), "-C", (temp / "theirs").string()});

    // unzip ends with 1 after a warning (here: the stub) once all is extracted.
    ASSERT_LE(theirs.status, c.unzipOnly ? 1 : 0) << theirs.err;
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(snapshotTree(temp / "ours", true), snapshotTree(temp / "theirs", true));
    if (*c.note) EXPECT_NE(ours.err.find(c.note), std::string::npos) << ours.err;
    else EXPECT_EQ(ours.err, "");
  }
}

}  // namespace
}  // namespace lumafen::test
