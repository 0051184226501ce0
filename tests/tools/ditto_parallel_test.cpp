// ditto on several workers: the trees must come out exactly as with one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/zip_fixtures.h"
#include "tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGeneratedFiles = 120;
// Kept as text because each count is joined to an environment entry, a trace label and, in the
// first two tests, the name of an output folder.
const char* const kJobCounts[] = {"1", "2", "5"};

// The environment entry runProgram hands to ditto: "5" gives LUMAFEN_DITTO_JOBS=5.
std::vector<std::string> jobs(const char* count) {
  return {std::string("LUMAFEN_DITTO_JOBS=") + count};
}

TEST(DittoParallel, ExtractionGivesTheSameTreeWithAnyNumberOfWorkers) {
  TempFolder temp;
  makeSampleTree(temp / "source", kGeneratedFiles);
  zipFolder(temp / "source", temp / "large.zip", ZipTool::InfoZip);
  const TreeSnapshot source = snapshotTree(temp / "source", true);

  for (const char* count : kJobCounts) {
    SCOPED_TRACE(std::string("jobs ") + count);
    // Each count extracts into its own folder, so files from an earlier round can't stand in for
    // ones this round failed to write.
    const fs::path out = temp / ("out" + std::string(count));
    ProgramResult result = runProgram(helperProgram("ditto"),
                                      {"-x", "-k", (temp / "large.zip").string(), out.string()},
                                      jobs(count));
    ASSERT_EQ(result.status, 0) << result.err;
    // Compared with the source, not with the one-worker result, so a mistake made alike at every
    // count still fails.
    EXPECT_EQ(snapshotTree(out, true), source);
  }
}

// In the Large folder, n = 0, 3, 6 and 9 give 3 MiB each and the other eight files 1000 + n bytes.
// Each is filled with its own letter, 'a' to 'l', so data that lands in the wrong file shows.
TEST(DittoParallel, CopyGivesTheSameTreeWithAnyNumberOfWorkers) {
  TempFolder temp;
  makeSampleTree(temp / "source", kGeneratedFiles);
  // One folder of several MiB, whose files a worker shares out as it goes.
  for (int n = 0; n < 12; ++n)
    writeFile(temp / "source/Large" / std::to_string(n),
              std::string(n % 3 == 0 ? 3 << 20 : 1000 + n, static_cast<char>('a' + n)));
  if (userAttributesWork(temp.path())) {
    for (const auto& entry : fs::recursive_directory_iterator(temp / "source/Generated"))
      if (entry.is_regular_file() && entry.path().filename().string().ends_with("0.bin"))
        setUserAttribute(entry.path(), "origin", entry.path().filename().string());
  } else {
    std::cout << "The test folder's file system refuses user attributes; "
                 "copying them goes untested.\n";
  }
  // Taken only after the large files and attributes are in place; an earlier snapshot would lack
  // files that every copy has.
  const TreeSnapshot source = snapshotTree(temp / "source");

  for (const char* count : kJobCounts) {
    SCOPED_TRACE(std::string("jobs ") + count);
    const fs::path out = temp / ("copy" + std::string(count));
    ProgramResult result = runProgram(helperProgram("ditto"),
                                      {(temp / "source").string(), out.string()}, jobs(count));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(snapshotTree(out), source);
  }
}

// Damage in the middle of a large archive is met by one worker while the others
// are writing; once all have stopped, everything the run wrote is removed.
TEST(DittoParallel, DamageMidwayLeavesNothingBehind) {
  TempFolder temp;
  makeSampleTree(temp / "source", kGeneratedFiles);
  zipFolder(temp / "source", temp / "large.zip", ZipTool::InfoZip);
  std::string archive = readFile(temp / "large.zip");
  // XOR with a nonzero value changes each of the 64 bytes, whatever it held, and keeps the
  // archive's length, so recorded offsets still point where they did.
  for (std::size_t at = archive.size() / 2; at < archive.size() / 2 + 64; ++at) archive[at] ^= 0x5a;
  writeFile(temp / "damaged.zip", archive);

  for (const char* count : kJobCounts) {
    SCOPED_TRACE(std::string("jobs ") + count);
    ProgramResult result = runProgram(
        helperProgram("ditto"),
        {"-x", "-k", (temp / "damaged.zip").string(), (temp / "new/out").string()}, jobs(count));
    expectOneLineFailure(result, "ditto", "can't extract " + (temp / "damaged.zip").string());
    // The target is new/out and neither folder exists beforehand, so ditto must also remove the
    // parent it made.
    EXPECT_FALSE(fs::exists(temp / "new"));
  }
}

// A copy that fails late, while other workers are still making folders and
// filling them, leaves nothing: each folder is logged before any task that
// uses it is handed out, so every file comes after its folder in the undo log
// and goes first. Many runs, as the order the workers meet differs each time.
TEST(DittoParallel, CopyFailingAmongManyFoldersLeavesNothingBehind) {
  TempFolder temp;
  for (int a = 0; a < 24; ++a)
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < 3; ++f)
        writeFile(temp / "source" / std::to_string(a) / std::to_string(b) / std::to_string(f), "x");
  ASSERT_EQ(::mkfifo((temp / "source/23/3/fifo").c_str(), 0644), 0);

  for (int run = 0; run < 16; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ProgramResult result = runProgram(helperProgram("ditto"),
                                      {(temp / "source").string(), (temp / "new/copy").string()},
                                      jobs("8"));
    expectOneLineFailure(result, "ditto", "FIFO");
    ASSERT_FALSE(fs::exists(temp / "new"));
  }
}

}  // namespace
}  // namespace lumafen::test
