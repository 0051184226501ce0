#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace lumafen {
namespace {

TEST(ProcessTest, HelpersLieBesideTheProgramInTheHelpersFolder) {
  // Test programs live one level below the build root, like the installer.
  EXPECT_EQ(platform::helperPath("ditto"), std::string(LUMAFEN_HELPER_DIR) + "/ditto");
}

TEST(ProcessTest, PrivateLibrariesLieInTheLibraryFolder) {
  EXPECT_EQ(platform::libraryPath("liblumafen-core.so"), std::string(LUMAFEN_LIBRARY_DIR) + "/liblumafen-core.so");
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::libraryPath("liblumafen-core.so")));
}

// What a tool writes to standard error reaches the installer's, except the last
// line of a failed tool: that one is handed back as its reason.
TEST(ProcessTest, LastErrorLineOfAFailedToolIsKeptBack) {
  const struct {
    std::string script;
    int status;
    std::string passedOn;
    std::string kept;
  } cases[] = {
      {"printf 'one\\ntwo\\n' >&2; exit 1", 1, "one\n", "two"},
      {"printf 'one\\ntwo\\n' >&2; exit 0", 0, "one\ntwo\n", ""},
      {"printf 'no line feed' >&2; exit 4", 4, "", "no line feed"},
      {"exit 2", 2, "", ""},
      // Kept within bounds: a line of any length keeps its first 4096 bytes.
      {"head -c 100000 /dev/zero | tr '\\0' x >&2; exit 1", 1, "", std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    test::TempFolder folder;
    const std::string captured = (folder / "stderr").string();
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    std::string kept = "unchanged";
    const int status = platform::runAndWait("/bin/sh", {"-c", c.script}, kept);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(test::readFile(captured), c.passedOn) << c.script;
    EXPECT_EQ(kept, c.kept) << c.script;
  }
}

}  // namespace
}  // namespace lumafen
