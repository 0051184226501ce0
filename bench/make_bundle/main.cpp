// make_bundle: writes a Lumafen.app bundle and its zip archive, both fixed by a
// seed and a shape, for the benchmarks.
//
//   make_bundle [--seed N] [--size-mb N] [--point-release] [--zip-only] [FOLDER] ZIP
//   make_bundle [--seed N] --shape small-files --entries N [--zip-only] [FOLDER] ZIP
//
// FOLDER (which must not exist yet) receives Lumafen.app; ZIP receives the same tree
// zipped with its links, modes and times kept. With --zip-only there is no FOLDER
// and only the archive is written.
//
// The realistic shape (the default): at the reference size of 315 MiB the bundle
// holds about 3,000 small text files, 600 small binaries, 370 icons, 70 medium
// binaries, 4 large poorly compressible binaries, frameworks with their usual
// Versions/Current and top-level links, an executable and an Info.plist, in about
// 1,500 folders. Other sizes scale every count.
//
// With --point-release, the realistic bundle of the same seed and size as its next
// point release: the main executable and about 3 % of the other files below 8 MiB
// rebuilt, two files added, one removed and one made executable; everything else
// byte for byte the same, so that an update between the two can reuse it.
//
// The small-files shape: exactly N entries, an app skeleton (executable,
// Info.plist, one framework with its links) and then many small files, a few
// hundred bytes to a few KiB, about four in five of them text and the rest
// binaries, 20 to 60 to a folder in Contents/Resources/<module>/<folder>/ (now and
// then one level deeper), with a link beside a file here and there. It is made
// entry by entry and keeps only the open folders in memory, so any count fits.
//
// Each file is generated once and written to the folder and the archive in the
// same pass, so nothing is read back.

#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "bundle.hpp"

using namespace bundle;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: make_bundle [--seed N] [--size-mb N [--point-release] | --shape small-files --entries N] [--zip-only] "
    "[FOLDER] ZIP";

struct Arguments {
  std::uint64_t seed = 1;
  double sizeMiB = kReferenceMiB;
  bool smallFiles = false, zipOnly = false, pointRelease = false;
  std::uint64_t entries = 0;
  std::string folder, zip;
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> operands;
  auto number = [](const std::string& option, const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno || end == text || *end || !(value > 0) || value > 1e6)
      throw std::invalid_argument(option + " needs a positive number, not \"" + text + "\"");
    return value;
  };
  bool sizeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--seed" || arg == "--size-mb") && i + 1 < argc) {
      const double value = number(arg, argv[++i]);
      if (arg == "--seed") {
        arguments.seed = static_cast<std::uint64_t>(value);
      } else {
        arguments.sizeMiB = value;
        sizeGiven = true;
      }
    } else if (arg == "--entries" && i + 1 < argc) {
      const std::string text = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
      if (errno || text.empty() || *end || !std::isdigit(static_cast<unsigned char>(text[0])) ||
          value < kLeastEntries || value > kMostEntries)
        throw std::invalid_argument("--entries needs a whole number from " + std::to_string(kLeastEntries) +
                                    " to " + std::to_string(kMostEntries) + ", not \"" + text + "\"");
      arguments.entries = value;
    } else if (arg == "--shape" && i + 1 < argc) {
      const std::string shape = argv[++i];
      if (shape != "realistic" && shape != "small-files")
        throw std::invalid_argument("--shape is realistic or small-files, not \"" + shape + "\"");
      arguments.smallFiles = shape == "small-files";
    } else if (arg == "--point-release") {
      arguments.pointRelease = true;
    } else if (arg == "--zip-only") {
      arguments.zipOnly = true;
    } else if (arg.starts_with("--")) {
      throw std::invalid_argument(kUsage);
    } else {
      operands.push_back(arg);
    }
  }
  if (arguments.smallFiles != (arguments.entries > 0))
    throw std::invalid_argument("--entries goes with --shape small-files, and that shape needs it");
  if (arguments.smallFiles && arguments.pointRelease)
    throw std::invalid_argument("--point-release is for the realistic shape");
  if (arguments.smallFiles && sizeGiven)
    throw std::invalid_argument("--size-mb is for the realistic shape; small-files is sized by --entries");
  if (operands.size() != (arguments.zipOnly ? 1u : 2u)) throw std::invalid_argument(kUsage);
  arguments.zip = operands.back();
  if (!arguments.zipOnly) arguments.folder = operands.front();
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments arguments = parse(argc, argv);
    // libarchive sets up and frees a deflate state (about 256 KiB) for every entry;
    // left to its defaults, glibc hands that back to the system each time, which
    // makes many small entries several times slower to write.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const auto start = std::chrono::steady_clock::now();
    if (!arguments.zipOnly && ::mkdir(arguments.folder.c_str(), 0755) != 0) failSystem("create", arguments.folder);

    // Both shapes draw their words from the same vocabulary for a seed.
    const Vocabulary vocabulary(arguments.seed ^ 0xA5A5A5A5ull);
    BundleWriter writer(arguments.folder, arguments.zip, vocabulary);
    if (arguments.smallFiles) {
      writeSmallFiles(arguments.seed, arguments.entries, vocabulary, writer);
    } else {
      writeRealistic(arguments.seed, arguments.sizeMiB, vocabulary, writer, arguments.pointRelease);
    }
    writer.close();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu files, %zu folders, %zu links, %.1f MiB in the bundle, %.1f MiB zipped, %.1f s\n",
                writer.files, writer.folders, writer.links, static_cast<double>(writer.bytes) / kMiB,
                static_cast<double>(fs::file_size(arguments.zip)) / kMiB, seconds);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_bundle: %s\n", error.what());
    return 1;
  }
}
