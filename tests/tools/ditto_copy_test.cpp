// "ditto SRC DST": copying folder trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <iostream>

#include "helper_paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "tree_snapshot.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;

ProgramResult copyTree(const fs::path& source, const fs::path& destination,
                       const std::vector<std::string>& env = {}) {
  return runProgram(helperProgram("ditto"), {source.string(), destination.string()}, env);
}

TEST(DittoCopy, KeepsLinksModesTimesAndAttributes) {
  TempFolder temp;
  makeSampleTree(temp / "source");
  const fs::path contents = temp / "source/Sample.app/Contents";
  if (userAttributesWork(temp.path())) {
    setUserAttribute(contents / "MacOS/Sample", "com.apple.quarantine", "0081;5f5e1000;Safari;");
    setUserAttribute(contents / "MacOS/Sample", "second", std::string("bin\0ary", 7));
    setUserAttribute(contents / "Resources", "folder", "on a folder");
  } else {
    std::cout << "The test folder's file system refuses user attributes; "
                 "copying them goes untested.\n";
  }
  const TreeSnapshot before = snapshotTree(temp / "source");

  ProgramResult result = copyTree(temp / "source", temp / "new/parents/copy");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(snapshotTree(temp / "new/parents/copy"), before);
  EXPECT_EQ(snapshotTree(temp / "source"), before);  // links in the source not followed
}

TEST(DittoCopy, MergesIntoAnExistingFolderWithoutFollowingItsLinks) {
  TempFolder temp;
  writeFile(temp / "source/sub/file", "new");
  writeFile(temp / "source/replaced", "new");
  writeFile(temp / "outside/replaced", "untouched");
  writeFile(temp / "existing/kept", "kept");
  fs::create_symlink(temp / "outside/replaced", temp / "existing/replaced");

  ProgramResult result = copyTree(temp / "source", temp / "existing");

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(temp / "existing/kept"), "kept");
  EXPECT_EQ(readFile(temp / "existing/sub/file"), "new");
  EXPECT_FALSE(fs::is_symlink(temp / "existing/replaced"));
  EXPECT_EQ(readFile(temp / "existing/replaced"), "new");
  EXPECT_EQ(readFile(temp / "outside/replaced"), "untouched");

  // A folder of the source meeting a link in the destination fails, and nothing
  // reaches the place the link points to.
  fs::create_directories(temp / "outside2");
  fs::create_directories(temp / "existing2");
  fs::create_directory_symlink(temp / "outside2", temp / "existing2/sub");
  result = copyTree(temp / "source", temp / "existing2");
  expectOneLineFailure(result, "ditto", "symbolic link");
  EXPECT_TRUE(fs::is_empty(temp / "outside2"));
}

TEST(DittoCopy, FailuresNameThePathAndWhy) {
  TempFolder temp;
  writeFile(temp / "source/file", "x");
  writeFile(temp / "a-file", "x");
  // Found only after other workers have begun writing: what they wrote goes again.
  for (int n = 0; n < 20; ++n) writeFile(temp / "with-fifo" / std::to_string(n) / "file", "x");
  ASSERT_EQ(::mkfifo((temp / "with-fifo/7/pipe").c_str(), 0600), 0);
  struct Case {
    fs::path source, destination;
    const char* message;
  };
  for (const Case& c : {Case{temp / "missing", temp / "out", "No such file or directory"},
                        Case{temp / "a-file", temp / "out", "Not a directory"},
                        Case{temp / "source", temp / "a-file/out", "Not a directory"},
                        Case{temp / "with-fifo", temp / "out", "FIFO"}}) {
    SCOPED_TRACE(c.source.string() + " -> " + c.destination.string());
    ProgramResult result = copyTree(c.source, c.destination);
    expectOneLineFailure(result, "ditto", c.message);
    EXPECT_FALSE(fs::exists(temp / "out"));
  }
}

// A copy into the source itself would read what it writes and replace files by
// their own copies; it fails before writing, however the destination is spelled.
// A neighbour whose name merely starts with the source's is no such case.
TEST(DittoCopy, DestinationInsideTheSourceIsRefusedBeforeWriting) {
  TempFolder temp;
  writeFile(temp / "source/sub/file", "x");
  fs::create_directory_symlink(temp / "source", temp / "link");
  fs::create_directory(temp / "elsewhere");
  const TreeSnapshot before = snapshotTree(temp / "source");

  for (const char* destination : {"source", "source/new/copy", "source/sub", "link/new",
                                  "link", "elsewhere/../source/new", "source/sub/../new"}) {
    SCOPED_TRACE(destination);
    ProgramResult result = copyTree(temp / "source", temp / destination);
    expectOneLineFailure(result, "ditto", "the destination is the source itself or lies inside it");
    EXPECT_EQ(snapshotTree(temp / "source"), before);
  }

  ProgramResult result = copyTree(temp / "source", temp / "source2");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(snapshotTree(temp / "source2"), before);
}

// Files are made with their final mode where that comes out exactly; whatever
// the umask or a default ACL of the destination would take away, and whatever
// keeps the owner from writing attributes, every mode must still arrive whole.
TEST(DittoCopy, ModesArriveWholeWhateverTheUmaskOrDefaultAcl) {
  TempFolder temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const bool attributes = userAttributesWork(temp.path());
  for (mode_t mode : {0644, 0664, 0666, 0755, 0775, 0700, 0600, 0444, 0555, 0400, 0000, 04755,
                      02755, 01644}) {
    char name[8];
    std::snprintf(name, sizeof name, "%04o", mode);
    writeFile(temp / "source" / name, name);
    if (attributes && (mode == 0444 || mode == 0555 || mode == 0644))
      setUserAttribute(temp / "source" / name, "origin", name);
    fs::permissions(temp / "source" / name, fs::perms(mode));
  }
  fs::permissions(temp / "source", fs::perms(0755));
  const TreeSnapshot before = snapshotTree(temp / "source");

  // The default ACL user::rwx group::r-x other::--- would make a new 0644 file 0640.
  fs::create_directory(temp / "acl");
  const unsigned char acl[] = {2, 0, 0, 0,                      // version
                               1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,  // user::rwx
                               4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,  // group::r-x
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other::---
  const bool aclWorks = ::setxattr((temp / "acl").c_str(), "system.posix_acl_default", acl,
                                   sizeof acl, 0) == 0;
  if (!aclWorks) std::cout << "The test folder's file system refuses ACLs; they go untested.\n";

  struct Case {
    const char* umask;
    const char* destination;
  };
  for (const Case& c : {Case{"022", "plain"}, Case{"077", "masked"}, Case{"000", "acl/copy"}}) {
    SCOPED_TRACE(std::string("umask ") + c.umask + ", " + c.destination);
    if (!aclWorks && std::string(c.destination).starts_with("acl")) continue;
    ProgramResult result = runProgram(
        "sh", {"-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\"",
               helperProgram("ditto"), (temp / "source").string(), (temp / c.destination).string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(snapshotTree(temp / c.destination), before);
  }

  // Without root's privileges a file its owner may not write takes no attributes
  // once made so: read-only files with attributes must still arrive whole.
  if (::geteuid() != 0 || !attributes) return;
  fs::create_directory(temp / "home");
  ASSERT_EQ(::chown((temp / "home").c_str(), 65534, 65534), 0);
  for (const char* unreadable : {"0000", "0400", "0600", "0700"})
    fs::remove(temp / "source" / unreadable);
  ProgramResult result = runProgram(
      "setpriv",
      asNobody(helperProgram("ditto"), {(temp / "source").string(), (temp / "home/copy").string()}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(snapshotTree(temp / "home/copy"), snapshotTree(temp / "source"));
}

// A file the helper may not read fails the copy after writing began; what the run
// created is removed again. Root reads anything, so this runs as an ordinary user.
TEST(DittoCopy, FailedCopyRemovesWhatItCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  TempFolder temp;
  fs::permissions(temp.path(), fs::perms(0755));
  writeFile(temp / "source/a/readable", "x");
  writeFile(temp / "source/z/secret", "x");
  fs::permissions(temp / "source/z/secret", fs::perms(0600));
  fs::create_directory(temp / "home");
  ASSERT_EQ(::chown((temp / "home").c_str(), 65534, 65534), 0);

  ProgramResult result =
      runProgram("setpriv", asNobody(helperProgram("ditto"), {(temp / "source").string(),
                                                              (temp / "home/new/copy").string()}));

  expectOneLineFailure(result, "ditto", "Permission denied");
  EXPECT_NE(result.err.find("secret"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::is_empty(temp / "home"));
}

// As `cp -a` copies: a sparse file keeps its holes, and names of one file inside
// the tree stay names of one copy.
TEST(DittoCopy, KeepsHolesAndHardLinks) {
  TempFolder temp;
  constexpr off_t kSize = 16 << 20;
  writeFile(temp / "source/disk.img", "");
  {
    const int fd = ::open((temp / "source/disk.img").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "start", 5, 0), 5);
    ASSERT_EQ(::pwrite(fd, "middle", 6, kSize / 2), 6);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  struct stat sparse {};
  ASSERT_EQ(::stat((temp / "source/disk.img").c_str(), &sparse), 0);
  if (sparse.st_blocks * 512 >= kSize) GTEST_SKIP() << "the test folder's file system has no holes";
  writeFile(temp / "source/one", "shared");
  fs::create_hard_link(temp / "source/one", temp / "source/two");
  fs::create_directories(temp / "source/sub");
  fs::create_hard_link(temp / "source/one", temp / "source/sub/three");
  fs::create_hard_link(temp / "source/disk.img", temp / "source/sub/disk-too.img");
  const TreeSnapshot before = snapshotTree(temp / "source");

  ProgramResult result = copyTree(temp / "source", temp / "copy", {"LUMAFEN_DITTO_JOBS=4"});

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(snapshotTree(temp / "copy"), before);
  struct stat copied {};
  ASSERT_EQ(::stat((temp / "copy/disk.img").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_size, kSize);
  EXPECT_LE(copied.st_blocks, sparse.st_blocks + 64) << "the holes were filled";
  struct stat one {}, original {};
  ASSERT_EQ(::stat((temp / "copy/one").c_str(), &one), 0);
  ASSERT_EQ(::stat((temp / "source/one").c_str(), &original), 0);
  EXPECT_EQ(one.st_nlink, 3u);
  EXPECT_NE(one.st_ino, original.st_ino);
  for (const char* name : {"two", "sub/three"})
    EXPECT_TRUE(fs::equivalent(temp / "copy/one", temp / "copy" / name)) << name;
  EXPECT_TRUE(fs::equivalent(temp / "copy/disk.img", temp / "copy/sub/disk-too.img"));
}

// Files of the source turn into FIFOs while the copy runs, after the listing saw
// them as files: the copy refuses the first it meets rather than waiting in open()
// for a writer that never comes, and removes what it made.
TEST(DittoCopy, AFifoSwappedInDuringTheCopyIsRefusedNotWaitedOn) {
  TempFolder temp;
  constexpr int kFiles = 3000;
  const std::string content(16 << 10, 'x');
  for (int i = 0; i < kFiles; ++i) writeFile(temp / "source" / ("f" + std::to_string(i)), content);

  std::atomic<bool> done{false};
  std::atomic<int> swapped{0};
  std::thread swapper([&] {
    // Once the first copies arrive, every file not copied yet becomes a FIFO.
    while (!done && (!fs::exists(temp / "copy") || fs::is_empty(temp / "copy")))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int i = kFiles - 1; i >= 0 && !done; --i) {
      const std::string name = "f" + std::to_string(i);
      if (fs::exists(temp / "copy" / name)) continue;
      const fs::path file = temp / "source" / name;
      if (::unlink(file.c_str()) == 0 && ::mkfifo(file.c_str(), 0644) == 0) ++swapped;
    }
  });
  ProgramResult result = runProgram("timeout", {"30", helperProgram("ditto"), (temp / "source").string(),
                                                (temp / "copy").string()},
                                    {"LUMAFEN_DITTO_JOBS=1"});
  done = true;
  swapper.join();

  if (swapped == 0) GTEST_SKIP() << "the copy ended before any file could be swapped";
  ASSERT_NE(result.status, 124) << "the copy waited on a FIFO";
  expectOneLineFailure(result, "ditto", "FIFO");
  EXPECT_FALSE(fs::exists(temp / "copy"));
}

}  // namespace
}  // namespace lumafen::test
