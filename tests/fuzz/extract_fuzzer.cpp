// Any bytes as a zip archive: ditto's extraction either fills the target folder
// or refuses with ToolError, and never creates anything outside the target.
//
// Each input gets a private folder holding the archive, the (missing) target
// folder and an empty canary folder beside it. After the run that folder must
// hold exactly those three (or two, after a refusal: what a refused run made is
// removed again), the canary must still be empty, and the absolute path the seed
// archives aim at must not exist. Any other exception, a crash or a violation
// aborts.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "extract.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// Absolute entries in the seed archives point here (see make_corpus.sh).
constexpr const char* kAbsoluteTarget = "/tmp/lumafen-fuzz-escape";
// Deflate turns a small input into a large file: past this size a write fails
// (SIGXFSZ ignored, so EFBIG), which ditto must refuse like any failed write.
constexpr rlim_t kFileSizeLimit = 64 << 20;

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "extraction escaped its target: %s\n", what.c_str());
  std::abort();
}

/// Removes `path` and everything beneath it, links as links, even folders the
/// archive left without write or search permission.
void removeTree(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                    error);
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) removeTree(entry.path());
  }
  fs::remove(path, error);
}

void checkContained(const fs::path& work) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(work)) names.insert(entry.path().filename());
  if (names != std::set<std::string>{"canary", "input.zip", "target"} &&
      names != std::set<std::string>{"canary", "input.zip"}) {
    std::string listed;
    for (const std::string& name : names) listed += " " + name;
    violation("the work folder holds" + listed);
  }
  if (!fs::is_empty(work / "canary")) violation("something was written into the canary folder");
  std::error_code error;
  if (fs::exists(fs::symlink_status(kAbsoluteTarget, error))) violation(kAbsoluteTarget + std::string(" exists"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As ditto's main(): names inside zips stay UTF-8 whatever the locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{kFileSizeLimit, kFileSizeLimit};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "lumafen-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const fs::path work = pattern;
  const fs::path archive = work / "input.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) std::abort();
  }
  fs::create_directory(work / "canary");

  bool refused = false;
  try {
    ditto::extractZip(archive, work / "target", 1);
  } catch (const ditto::ToolError&) {
    refused = true;
  }
  checkContained(work);
  // A refused run removes what it made, the target folder included.
  if (refused && fs::exists(fs::symlink_status(work / "target"))) {
    std::fprintf(stderr, "a refused archive left the target folder behind\n");
    std::abort();
  }
  removeTree(work);
  return 0;
}
