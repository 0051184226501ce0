// ditto: the installer's helper for archives and folder trees.
//   ditto -x -k ARCHIVE FOLDER   unpacks a zip archive into FOLDER
//   ditto SOURCE DESTINATION     copies the folder tree SOURCE to DESTINATION
//   ditto -a PLAN ARCHIVE INSTALLED FOLDER
//                                builds an update's new copy at FOLDER from the
//                                installed copy and the fetched ranges of ARCHIVE
// Exit status 0 on success; 1 with one line on standard error otherwise.

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <thread>

#include "assemble.h"
#include "copy_tree.h"
#include "extract.h"
#include "helper_main.h"

namespace {

constexpr const char* kUsage =
    "usage: ditto -x -k ARCHIVE FOLDER (unpack a zip archive) or ditto SOURCE DESTINATION "
    "(copy a folder tree) or ditto -a PLAN ARCHIVE INSTALLED FOLDER (build an update's copy)";

// Workers for file contents: `fallback` unless LUMAFEN_DITTO_JOBS says otherwise,
// so that tests can compare one worker with many.
unsigned workerCount(unsigned fallback) {
  if (const char* text = std::getenv("LUMAFEN_DITTO_JOBS")) {
    char* end = nullptr;
    unsigned long jobs = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && jobs >= 1 && jobs <= 256) return static_cast<unsigned>(jobs);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  return helper::runHelper("ditto", "xka", kUsage, argc, argv, [](const helper::CommandLine& line) {
    const bool assemble = line.has('a'), extract = line.has('x');
    if (assemble ? line.flags != "a" || line.operands.size() != 4
                 : extract != line.has('k') || line.operands.size() != 2)
      return false;
    // Names inside zips are UTF-8 when flagged so; keep them UTF-8 whatever the
    // caller's locale, so that no name is lost in conversion.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // With TZ unset, glibc's mktime() reads the zone again for every entry's time,
    // under a lock all workers share. Naming the same zone file explicitly gives the
    // same times and reads it once.
    setenv("TZ", ":/etc/localtime", 0);
    const auto& operands = line.operands;
    if (assemble)
      ditto::assembleCopy(operands[0], operands[1], operands[2], operands[3], workerCount(ditto::kMostWorkers));
    else if (extract)
      ditto::extractZip(operands[0], operands[1], workerCount(ditto::kMostWorkers));
    else  // one worker per core
      ditto::copyTree(operands[0], operands[1],
                      workerCount(std::max(1u, std::thread::hardware_concurrency())));
    return true;
  });
}
