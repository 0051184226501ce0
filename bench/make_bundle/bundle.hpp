// What the parts of make_bundle share: the random numbers, the vocabulary, the
// entries of a tree and the writer that puts them in a folder and a zip archive.
//
//   content.cpp      content: the bytes of every file, fixed by a seed
//   realistic.cpp    the realistic shape: the whole tree planned, then written
//   small_files.cpp  the small-files shape: written entry by entry
//   writer.cpp       writing: the folder and the archive in one pass
//   main.cpp         the command
#pragma once

#include <sys/types.h>

#include <archive.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

constexpr double kReferenceMiB = 315;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kKiB = 1 << 10;
constexpr std::size_t kChunk = 1 << 20;
/// Every entry's time: 2024-03-01 12:00:00 UTC, so that archives of one seed match byte for byte.
constexpr std::int64_t kTime = 1709294400;
constexpr const char* kApp = "Lumafen.app";
constexpr std::string_view kMachO{"\xCF\xFA\xED\xFE\x0C\x00\x00\x01", 8};
constexpr std::string_view kPng{"\x89PNG\r\n\x1A\n", 8};

/// The small-files shape's entry counts: the skeleton's 17 entries, a module folder,
/// a folder in it and one file at the least.
constexpr std::uint64_t kLeastEntries = 20;
constexpr std::uint64_t kMostEntries = 10'000'000;

/// xoshiro256** seeded through splitmix64, the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  /// Uniform in [0, bound); bound > 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  /// Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + below(high - low + 1); }
  /// Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  /// Log-uniform in [low, high]: many small values, a few large ones, as file sizes are.
  std::uint64_t logBetween(std::uint64_t low, std::uint64_t high);
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  static std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> state_{};
};

/// Words from a skewed vocabulary, so that text deflates the way real text does.
class Vocabulary {
 public:
  explicit Vocabulary(std::uint64_t seed);
  /// A word, the frequent ones far more often than the rare ones.
  const std::string& word(Random& random) const;

 private:
  std::vector<std::string> words_;
};

enum class Content { text, binary };

struct FilePlan {
  Content content = Content::binary;
  /// The share of random segments in a binary, from 0 (compresses well) to 1 (not at all).
  double randomShare = 0;
  /// Leading bytes, such as a format's magic number; the whole content of a fixed file.
  std::string magic;
};

/// One entry of the tree, as both the folder and the archive receive it.
struct Entry {
  enum Kind { folder, file, link };
  Kind kind = folder;
  std::string path;  // relative to the output folder, starting with "Lumafen.app"
  mode_t mode = 0755;
  std::uint64_t size = 0;
  FilePlan plan;
  std::uint64_t seed = 0;
  std::string target;  // links only
};

/// Hands a file's bytes to `sink` in chunks of at most kChunk, through `buffer`
/// (kChunk bytes); the same bytes for the same plan and seed.
void generate(const Entry& file, const Vocabulary& vocabulary, char* buffer,
              const std::function<void(const char*, std::size_t)>& sink);

std::string infoPlist();
/// A name for a file or folder: two words, the first capitalised.
std::string nameWord(const Vocabulary& vocabulary, Random& random);
/// A name not yet in `taken`: `path` itself, else with 2, 3, ... before its extension.
std::string uniqueName(const std::string& path, const std::set<std::string>& taken);

[[noreturn]] void failSystem(const std::string& what, const std::string& path);

/// Writes entries to the folder and the archive in the order given, which must put
/// every folder before what it holds. Files and links get their final time at once;
/// a folder only in finishFolder(), since adding to a folder moves its time.
class BundleWriter {
 public:
  /// An empty `folder`: the archive only.
  BundleWriter(std::filesystem::path folder, const std::filesystem::path& zip, const Vocabulary& vocabulary);
  void add(const Entry& entry);
  /// Gives `folder`, added earlier, its final mode and time: nothing may go into it after this.
  void finishFolder(const Entry& folder) const;
  /// Writes the archive's central directory: the archive is complete after this.
  void close();

  std::size_t files = 0, folders = 0, links = 0;
  std::uint64_t bytes = 0;

 private:
  struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
  };
  void writeFile(const Entry& entry, const std::string& path);
  void check(int status) const;

  std::filesystem::path folder_;
  std::string zipPath_;
  const Vocabulary& vocabulary_;
  std::unique_ptr<archive, WriterFree> writer_;
  std::unique_ptr<char[]> chunk_;
};

/// The realistic shape, its counts scaled to `sizeMiB`; with `pointRelease`, the
/// point release of that bundle (see --point-release).
void writeRealistic(std::uint64_t seed, double sizeMiB, const Vocabulary& vocabulary, BundleWriter& writer,
                    bool pointRelease = false);
/// The small-files shape: exactly `entries` entries.
void writeSmallFiles(std::uint64_t seed, std::uint64_t entries, const Vocabulary& vocabulary, BundleWriter& writer);

}  // namespace bundle
