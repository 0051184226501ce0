#include "support/zip_fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "support/run_program.h"

namespace lumafen::test {
namespace {

// Arguments: the archive, then name, octal mode and content for each entry.
constexpr const char* kCraftScript = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    args = sys.argv[2:]
    for i in range(0, len(args), 3):
        info = zipfile.ZipInfo(args[i], (2021, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.external_attr = int(args[i + 1], 8) << 16
        archive.writestr(info, args[i + 2].encode('utf-8', 'surrogateescape'))
)";

void runChecked(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& workingFolder = {}) {
  ProgramResult result = runProgram(program, args, {}, workingFolder);
  if (result.status != 0)
    throw std::runtime_error(program + " failed (" + std::to_string(result.status) +
                             "): " + result.err);
}

}  // namespace

void writeCraftedZip(const std::filesystem::path& archive,
                     const std::vector<ZipEntrySpec>& entries) {
  std::vector<std::string> args{"-c", kCraftScript, archive.string()};
  for (const auto& entry : entries) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", entry.mode);
    args.insert(args.end(), {entry.name, mode, entry.content});
  }
  // The system's Python starts fastest; version managers' shims cost much more.
  runChecked(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", args);
}

void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive,
               ZipTool tool) {
  const std::string target = std::filesystem::absolute(archive).string();
  if (tool == ZipTool::InfoZip)
    runChecked("zip", {"-q", "-y", "-r", target, "."}, folder);
  else
    runChecked("bsdtar", {"-c", "--format", "zip", "-f", target, "-C", folder.string(), "."});
}

}  // namespace lumafen::test
