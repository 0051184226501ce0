// make_bundle: writes a Lumafen.app bundle and its zip archive, both fixed by a
// seed and a shape, for the benchmarks.
//
//   make_bundle [--seed N] [--size-mb N] [--zip-only] [FOLDER] ZIP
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
// The small-files shape: exactly N entries, an app skeleton (executable,
// Info.plist, one framework with its links) and then many small files, a few
// hundred bytes to a few KiB, about four in five of them text and the rest
// binaries, 20 to 60 to a folder in Contents/Resources/<module>/<folder>/ (now and
// then one level deeper), with a link beside a file here and there. It is made
// entry by entry and keeps only the open folders in memory, so any count fits.
//
// Each file is generated once and written to the folder and the archive in the
// same pass, so nothing is read back.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kReferenceMiB = 315;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kKiB = 1 << 10;
constexpr std::size_t kChunk = 1 << 20;
/// Every entry's time: 2024-03-01 12:00:00 UTC, so that archives of one seed match byte for byte.
constexpr std::int64_t kTime = 1709294400;
constexpr const char* kApp = "Lumafen.app";

// ---------------------------------------------------------------------------------
// Random numbers: xoshiro256** seeded through splitmix64, the same on every machine.

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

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
  std::uint64_t logBetween(std::uint64_t low, std::uint64_t high) {
    const double a = std::log(static_cast<double>(low)), b = std::log(static_cast<double>(high));
    return static_cast<std::uint64_t>(std::exp(a + (b - a) * unit()));
  }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> state_{};
};

// ---------------------------------------------------------------------------------
// Content. Text is words from a skewed vocabulary in code-like lines, so it deflates
// the way source, strings files and markup do. A binary is a run of segments, each
// either random bytes or a copy of recent bytes; the share of random segments sets
// how poorly it compresses.

enum class Content { text, binary };

struct FilePlan {
  Content content = Content::binary;
  /// The share of random segments in a binary, from 0 (compresses well) to 1 (not at all).
  double randomShare = 0;
  /// Leading bytes, such as a format's magic number; the whole content of a fixed file.
  std::string magic;
};

class Vocabulary {
 public:
  explicit Vocabulary(std::uint64_t seed) {
    Random random(seed);
    static constexpr std::string_view kLetters = "etaoinshrdlcumwfgypbvkjxqz";
    words_.reserve(kWords);
    for (std::size_t i = 0; i < kWords; ++i) {
      std::string word;
      const auto length = random.between(2, 10);
      // The square favours the common letters, as real text does.
      for (std::uint64_t k = 0; k < length; ++k) {
        const double u = random.unit();
        word.push_back(kLetters[static_cast<std::size_t>(u * u * kLetters.size())]);
      }
      words_.push_back(std::move(word));
    }
  }
  /// A word, the frequent ones far more often than the rare ones.
  const std::string& word(Random& random) const {
    const double u = random.unit();
    return words_[static_cast<std::size_t>(u * u * u * kWords)];
  }

 private:
  static constexpr std::size_t kWords = 4096;
  std::vector<std::string> words_;
};

/// Produces one file's bytes chunk by chunk, the same bytes for the same seed.
class ContentStream {
 public:
  ContentStream(const FilePlan& plan, std::uint64_t seed, const Vocabulary& vocabulary)
      : plan_(plan), random_(seed), vocabulary_(vocabulary) {}

  /// Fills `size` bytes at `out`.
  void fill(char* out, std::size_t size) {
    std::size_t at = 0;
    if (!magicDone_) {
      at = std::min(size, plan_.magic.size());
      std::memcpy(out, plan_.magic.data(), at);
      magicDone_ = true;
    }
    if (plan_.content == Content::text) {
      fillText(out, at, size);
    } else {
      fillBinary(out, at, size);
    }
  }

 private:
  void fillText(char* out, std::size_t at, std::size_t size) {
    while (at < size) {
      if (line_.empty()) line_ = nextLine();
      const std::size_t take = std::min(line_.size() - lineAt_, size - at);
      std::memcpy(out + at, line_.data() + lineAt_, take);
      at += take;
      lineAt_ += take;
      if (lineAt_ == line_.size()) {
        line_.clear();
        lineAt_ = 0;
      }
    }
  }

  std::string nextLine() {
    static constexpr std::array<std::string_view, 8> kJoins = {" ", " ", " ", " ", ", ", ".", " = ", "("};
    std::string line(random_.below(4) * 2, ' ');
    const auto words = random_.between(3, 14);
    for (std::uint64_t i = 0; i < words; ++i) {
      line += vocabulary_.word(random_);
      line += random_.pick(kJoins);
    }
    line += random_.below(3) == 0 ? ";\n" : "\n";
    return line;
  }

  // Back references stay inside the chunk, so a stream needs no history beyond it.
  void fillBinary(char* out, std::size_t at, std::size_t size) {
    const std::size_t start = at;
    while (at < size) {
      const std::size_t length = std::min<std::size_t>(random_.between(24, 400), size - at);
      const std::size_t behind = at - start;
      if (behind < 64 || random_.unit() < plan_.randomShare) {
        for (std::size_t i = 0; i < length; i += 8) {
          const std::uint64_t bits = random_.next();
          std::memcpy(out + at + i, &bits, std::min<std::size_t>(8, length - i));
        }
      } else {
        const std::size_t distance = 1 + random_.below(std::min<std::size_t>(behind, 16 * kKiB));
        for (std::size_t i = 0; i < length; ++i) out[at + i] = out[at + i - distance];
        // Code repeats with small differences, not verbatim.
        out[at + random_.below(length)] = static_cast<char>(random_.next());
      }
      at += length;
    }
  }

  const FilePlan plan_;
  Random random_;
  const Vocabulary& vocabulary_;
  bool magicDone_ = false;
  std::string line_;
  std::size_t lineAt_ = 0;
};

// ---------------------------------------------------------------------------------
// What every shape shares.

constexpr std::string_view kMachO{"\xCF\xFA\xED\xFE\x0C\x00\x00\x01", 8};
constexpr std::string_view kPng{"\x89PNG\r\n\x1A\n", 8};

std::string infoPlist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Lumafen</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>app.lumafen.Lumafen</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>Lumafen</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0.0</string>\n"
         "\t<key>LSMinimumSystemVersion</key>\n\t<string>11.0</string>\n"
         "</dict>\n</plist>\n";
}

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

/// A name for a file or folder: two words, the first capitalised.
std::string nameWord(const Vocabulary& vocabulary, Random& random) {
  std::string name = vocabulary.word(random);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + vocabulary.word(random);
}

/// A name not yet in `taken`: `path` itself, else with 2, 3, ... before its extension.
std::string uniqueName(const std::string& path, const auto& taken) {
  std::string candidate = path;
  const auto dot = path.find('.', path.rfind('/') + 1);
  for (int n = 2; taken.count(candidate); ++n) {
    candidate = dot == std::string::npos ? path + std::to_string(n)
                                         : path.substr(0, dot) + std::to_string(n) + path.substr(dot);
  }
  return candidate;
}

// ---------------------------------------------------------------------------------
// The realistic shape: the plan of the whole tree, decided before anything is written.

struct Counts {
  std::size_t texts, smallBinaries, icons, mediumBinaries, largeBinaries, folders;
};

Counts countsFor(double sizeMiB) {
  const double scale = sizeMiB / kReferenceMiB;
  auto scaled = [scale](double n, std::size_t least) {
    return std::max(least, static_cast<std::size_t>(std::lround(n * scale)));
  };
  return {scaled(3000, 1), scaled(600, 1), scaled(370, 1), scaled(70, 6), scaled(4, 1), scaled(1519, 4)};
}

class Planner {
 public:
  Planner(std::uint64_t seed, double sizeMiB)
      : random_(seed), vocabulary_(seed ^ 0xA5A5A5A5ull), counts_(countsFor(sizeMiB)),
        targetBytes_(static_cast<std::uint64_t>(sizeMiB * static_cast<double>(kMiB))) {}

  std::vector<Entry> plan() {
    const std::string contents = std::string(kApp) + "/Contents";
    addFolder(kApp);
    addFolder(contents);
    addFile(contents + "/Info.plist", 0644, infoPlist());
    addFile(contents + "/PkgInfo", 0644, "APPL????");
    addFolder(contents + "/MacOS");
    std::size_t medium = counts_.mediumBinaries;
    addBinary(contents + "/MacOS/Lumafen", 0755, random_.between(3 * kMiB / 10, 2 * kMiB), kMachO, 0.8);
    --medium;

    // Four frameworks in the usual shape; two of them also publish headers.
    const std::string frameworks = contents + "/Frameworks";
    addFolder(frameworks);
    static constexpr std::array<std::string_view, 4> kFrameworks = {"LumaCore", "LumaRender", "LumaSync",
                                                                    "LumaUpdate"};
    for (std::size_t i = 0; i < kFrameworks.size(); ++i) {
      const std::string name(kFrameworks[i]);
      const std::string root = frameworks + "/" + name + ".framework";
      const std::string version = root + "/Versions/A";
      addFolder(root);
      addFolder(root + "/Versions");
      addFolder(version);
      addFolder(version + "/Resources");
      contentRoots_.push_back(version + "/Resources");
      addBinary(version + "/" + name, 0755, random_.between(3 * kMiB / 10, 2 * kMiB), kMachO, 0.8);
      --medium;
      addFile(version + "/Resources/Info.plist", 0644, infoPlist());
      addLink(root + "/Versions/Current", "A");
      addLink(root + "/" + name, "Versions/Current/" + name);
      addLink(root + "/Resources", "Versions/Current/Resources");
      if (i < 2) {
        addFolder(version + "/Headers");
        for (int h = 0; h < 6; ++h) addText(version + "/Headers/" + name + word() + ".h");
        addLink(root + "/Headers", "Versions/Current/Headers");
      }
    }

    const std::string resources = contents + "/Resources";
    addFolder(resources);
    contentRoots_.push_back(resources);
    static constexpr std::array<std::string_view, 12> kLocales = {"en", "de", "fr", "ja", "zh_CN", "es",
                                                                  "it", "ko", "pt_BR", "ru", "nl", "sv"};
    for (auto locale : kLocales) addFolder(resources + "/" + std::string(locale) + ".lproj", true);
    while (folders_.size() < counts_.folders) {
      // Under a content root or an earlier folder, never deeper than seven levels.
      const bool underRoot = contentFolders_.empty() || random_.below(8) == 0;
      std::string parent = underRoot ? contentRoots_[random_.below(contentRoots_.size())]
                                     : contentFolders_[random_.below(contentFolders_.size())];
      if (std::count(parent.begin(), parent.end(), '/') > 9) parent = resources;
      addFolder(unique(parent + "/" + word()), true);
    }

    for (std::size_t i = 0; i < counts_.texts; ++i) {
      static constexpr std::array<std::string_view, 10> kText = {"strings", "js", "css",  "html", "json",
                                                                 "plist",   "xml", "txt", "md",   "svg"};
      addText(unique(anyFolder() + "/" + word() + "." + std::string(random_.pick(kText))));
    }
    for (std::size_t i = 0; i < counts_.smallBinaries; ++i) {
      static constexpr std::array<std::string_view, 6> kKinds = {"dylib", "nib", "car", "dat", "bin", "so"};
      const std::string kind(random_.pick(kKinds));
      const bool code = kind == "dylib" || kind == "so";
      addBinary(unique(anyFolder() + "/" + word() + "." + kind), code ? 0755 : 0644,
                random_.logBetween(2 * kKiB, 200 * kKiB), code ? kMachO : "", 0.7);
    }
    for (std::size_t i = 0; i < counts_.icons; ++i) {
      static constexpr std::array<std::string_view, 3> kIcons = {"png", "icns", "tiff"};
      addBinary(unique(anyFolder() + "/" + word() + "." + std::string(random_.pick(kIcons))), 0644,
                random_.logBetween(kKiB, 100 * kKiB), kPng, 0.98);
    }
    for (std::size_t i = 0; i < medium; ++i) {
      static constexpr std::array<std::string_view, 4> kMedium = {"dylib", "pak", "dat", "bin"};
      addBinary(unique(anyFolder() + "/" + word() + "." + std::string(random_.pick(kMedium))), 0644,
                random_.between(3 * kMiB / 10, 2 * kMiB), "", 0.7);
    }

    // The large binaries take what is left of the size, in unequal parts.
    std::uint64_t planned = 0;
    for (const auto& entry : files_) planned += entry.size;
    const std::uint64_t left = targetBytes_ > planned ? targetBytes_ - planned : counts_.largeBinaries * kMiB;
    std::vector<double> weights(counts_.largeBinaries);
    for (auto& weight : weights) weight = 0.5 + random_.unit();
    double total = 0;
    for (double weight : weights) total += weight;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const auto size = static_cast<std::uint64_t>(static_cast<double>(left) * weights[i] / total);
      addBinary(unique(resources + "/" + word() + ".pak"), 0644, size, "", 0.98);
    }

    std::vector<Entry> all = std::move(folders_);
    all.insert(all.end(), std::make_move_iterator(files_.begin()), std::make_move_iterator(files_.end()));
    // Sorted paths put every folder before what it holds.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return all;
  }

  const Vocabulary& vocabulary() const { return vocabulary_; }

 private:
  std::string word() { return nameWord(vocabulary_, random_); }

  std::string unique(const std::string& path) {
    std::string candidate = uniqueName(path, taken_);
    taken_.insert(candidate);
    return candidate;
  }

  std::string anyFolder() {
    const std::size_t choices = contentFolders_.size() + contentRoots_.size();
    const std::size_t i = random_.below(choices);
    return i < contentFolders_.size() ? contentFolders_[i] : contentRoots_[i - contentFolders_.size()];
  }

  void addFolder(const std::string& path, bool holdsContent = false) {
    taken_.insert(path);
    Entry entry;
    entry.kind = Entry::folder;
    entry.path = path;
    if (holdsContent) {
      contentFolders_.push_back(path);
    }
    folders_.push_back(std::move(entry));
  }

  void addLink(const std::string& path, const std::string& target) {
    taken_.insert(path);
    Entry entry;
    entry.kind = Entry::link;
    entry.path = path;
    entry.mode = 0755;
    entry.target = target;
    files_.push_back(std::move(entry));
  }

  // A file with fixed content: its leading bytes are all there is.
  void addFile(const std::string& path, mode_t mode, std::string content) {
    taken_.insert(path);
    Entry entry;
    entry.kind = Entry::file;
    entry.path = path;
    entry.mode = mode;
    entry.size = content.size();
    entry.plan.magic = std::move(content);
    files_.push_back(std::move(entry));
  }

  void addText(const std::string& path) {
    taken_.insert(path);
    Entry entry;
    entry.kind = Entry::file;
    entry.path = path;
    entry.mode = 0644;
    // Mostly a few kilobytes, now and then up to fifty.
    entry.size = kKiB + static_cast<std::uint64_t>(49.0 * kKiB * std::pow(random_.unit(), 1.5));
    entry.plan.content = Content::text;
    entry.seed = random_.next();
    files_.push_back(std::move(entry));
  }

  void addBinary(const std::string& path, mode_t mode, std::uint64_t size, std::string_view magic,
                 double randomShare) {
    taken_.insert(path);
    Entry entry;
    entry.kind = Entry::file;
    entry.path = path;
    entry.mode = mode;
    entry.size = size;
    entry.plan = {Content::binary, randomShare, std::string(magic)};
    entry.seed = random_.next();
    files_.push_back(std::move(entry));
  }

  Random random_;
  Vocabulary vocabulary_;
  Counts counts_;
  std::uint64_t targetBytes_;
  std::vector<Entry> folders_;
  std::vector<Entry> files_;
  std::vector<std::string> contentRoots_;
  std::vector<std::string> contentFolders_;
  std::set<std::string> taken_;
};

// ---------------------------------------------------------------------------------
// Writing.

[[noreturn]] void failSystem(const std::string& what, const std::string& path) {
  throw std::runtime_error("can't " + what + " " + path + ": " + std::strerror(errno));
}

struct WriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

/// Writes entries to the folder and the archive in the order given, which must put
/// every folder before what it holds. Files and links get their final time at once;
/// a folder only in finishFolder(), since adding to a folder moves its time.
class BundleWriter {
 public:
  /// An empty `folder`: the archive only.
  BundleWriter(fs::path folder, const fs::path& zip, const Vocabulary& vocabulary)
      : folder_(std::move(folder)), zipPath_(zip.string()), vocabulary_(vocabulary), writer_(archive_write_new()),
        chunk_(std::make_unique_for_overwrite<char[]>(kChunk)) {
    if (!writer_) throw std::runtime_error("libarchive can't start a zip writer");
    check(archive_write_set_format_zip(writer_.get()));
    check(archive_write_open_filename(writer_.get(), zipPath_.c_str()));
  }

  void add(const Entry& entry) {
    const std::string path = folder_.empty() ? std::string() : (folder_ / entry.path).string();
    std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
    archive_entry_copy_pathname(header.get(), entry.path.c_str());
    archive_entry_set_perm(header.get(), entry.mode);
    archive_entry_set_mtime(header.get(), kTime, 0);
    switch (entry.kind) {
      case Entry::folder:
        if (!path.empty() && ::mkdir(path.c_str(), entry.mode) != 0) failSystem("create", path);
        archive_entry_set_filetype(header.get(), AE_IFDIR);
        check(archive_write_header(writer_.get(), header.get()));
        ++folders;
        break;
      case Entry::link:
        if (!path.empty()) {
          if (::symlink(entry.target.c_str(), path.c_str()) != 0) failSystem("create", path);
          setTime(path);
        }
        archive_entry_set_filetype(header.get(), AE_IFLNK);
        archive_entry_copy_symlink(header.get(), entry.target.c_str());
        check(archive_write_header(writer_.get(), header.get()));
        ++links;
        break;
      case Entry::file:
        archive_entry_set_filetype(header.get(), AE_IFREG);
        archive_entry_set_size(header.get(), static_cast<la_int64_t>(entry.size));
        check(archive_write_header(writer_.get(), header.get()));
        writeFile(entry, path);
        ++files;
        bytes += entry.size;
        break;
    }
  }

  /// Gives `folder`, added earlier, its final mode and time: nothing may go into it after this.
  void finishFolder(const Entry& folder) const {
    if (folder_.empty()) return;
    const std::string path = (folder_ / folder.path).string();
    // The umask must not change the modes the archive records.
    if (::chmod(path.c_str(), folder.mode) != 0) failSystem("set the mode of", path);
    setTime(path);
  }

  /// Writes the archive's central directory: the archive is complete after this.
  void close() { check(archive_write_close(writer_.get())); }

  std::size_t files = 0, folders = 0, links = 0;
  std::uint64_t bytes = 0;

 private:
  void writeFile(const Entry& entry, const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode);
      if (fd < 0) failSystem("create", path);
    }
    ContentStream stream(entry.plan, entry.seed, vocabulary_);
    for (std::uint64_t left = entry.size; left > 0;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      stream.fill(chunk_.get(), size);
      for (std::size_t done = 0; fd >= 0 && done < size;) {
        const ssize_t n = ::write(fd, chunk_.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failSystem("write", path);
        done += static_cast<std::size_t>(n);
      }
      if (archive_write_data(writer_.get(), chunk_.get(), size) < 0) check(ARCHIVE_FATAL);
      left -= size;
    }
    if (fd < 0) return;
    // The umask must not change the modes the archive records.
    if (::fchmod(fd, entry.mode) != 0) failSystem("set the mode of", path);
    if (::close(fd) != 0) failSystem("write", path);
    setTime(path);
  }

  static void setTime(const std::string& path) {
    const timespec times[2] = {{kTime, 0}, {kTime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failSystem("set the time of", path);
  }

  void check(int status) const {
    if (status >= ARCHIVE_WARN) return;
    const char* reason = archive_error_string(writer_.get());
    throw std::runtime_error("can't write " + zipPath_ + ": " + (reason ? reason : "libarchive failed"));
  }

  fs::path folder_;
  std::string zipPath_;
  const Vocabulary& vocabulary_;
  std::unique_ptr<archive, WriterFree> writer_;
  std::unique_ptr<char[]> chunk_;
};

void writeRealistic(const std::vector<Entry>& entries, BundleWriter& writer) {
  for (const Entry& entry : entries) writer.add(entry);
  // Sorted paths can put a file named like a folder plus an extension between the
  // folder and what it holds, so folders are finished at the end, deepest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind == Entry::folder) writer.finishFolder(*it);
  }
}

// ---------------------------------------------------------------------------------
// The small-files shape, made entry by entry: only the open folders and the names
// in them are kept.

class SmallFiles {
 public:
  /// The skeleton's 17 entries, a module folder, a folder in it and one file.
  static constexpr std::uint64_t kLeast = 20;
  static constexpr std::uint64_t kMost = 10'000'000;

  SmallFiles(std::uint64_t seed, std::uint64_t entries, const Vocabulary& vocabulary, BundleWriter& writer)
      : random_(seed), vocabulary_(vocabulary), entries_(entries), writer_(writer) {}

  void write() {
    enter(kApp);
    enter("Contents");
    fixedFile("Info.plist", infoPlist());
    fixedFile("PkgInfo", "APPL????");
    enter("MacOS");
    binaryFile("Lumafen", 0755, random_.between(kMiB / 2, 3 * kMiB / 2), kMachO, 0.8);
    leave();
    enter("Frameworks");
    enter("LumaCore.framework");
    enter("Versions");
    enter("A");
    binaryFile("LumaCore", 0755, random_.between(kMiB / 4, kMiB), kMachO, 0.8);
    enter("Resources");
    fixedFile("Info.plist", infoPlist());
    leave();
    leave();
    link("Current", "A");
    leave();
    link("LumaCore", "Versions/Current/LumaCore");
    link("Resources", "Versions/Current/Resources");
    leave();
    leave();

    enter("Resources");
    static constexpr std::array<std::string_view, 12> kLocales = {"en", "de", "fr", "ja", "zh_CN", "es",
                                                                  "it", "ko", "pt_BR", "ru", "nl", "sv"};
    std::size_t locale = 0;
    for (std::size_t module = 0; left() > 0; ++module) {
      const bool isLocale = module % 4 == 1 && locale < kLocales.size();
      enter(isLocale ? std::string(kLocales[locale++]) + ".lproj" : nameWord(vocabulary_, random_));
      for (auto folders = random_.between(4, 24); folders > 0 && left() > 0; --folders) leafFolder(1);
      leave();
    }
    while (!open_.empty()) leave();
  }

 private:
  struct OpenFolder {
    Entry entry;
    std::set<std::string> names;
  };

  std::uint64_t left() const { return entries_ - written_; }

  // After every folder's files, either nothing is left or enough for a new module
  // folder, a folder in it and a file: at least three entries.
  void leafFolder(int depth) {
    enter(nameWord(vocabulary_, random_));
    std::uint64_t count = random_.between(20, 60);
    if (count >= left() || left() - count < 3) count = left();
    // Now and then a link beside a file, as bundles alias a resource under a second name.
    const bool withLink = count >= 2 && random_.below(8) == 0;
    const std::uint64_t linkAt = withLink ? random_.between(1, count - 1) : count;
    std::string first;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i == linkAt) {
        link(nameWord(vocabulary_, random_) + first.substr(first.find('.')), first);
      } else if (i == 0) {
        first = smallFile();
      } else {
        smallFile();
      }
    }
    // Now and then one level deeper, as bundled web content and plug-ins nest.
    if (depth < 3 && left() > 0 && random_.below(6) == 0) leafFolder(depth + 1);
    leave();
  }

  /// Adds a text file (four in five) or a small binary; returns its name.
  std::string smallFile() {
    static constexpr std::array<std::string_view, 9> kText = {"strings", "json", "js",  "css", "html",
                                                              "plist",   "xml",  "svg", "txt"};
    static constexpr std::array<std::string_view, 4> kBinary = {"png", "nib", "car", "dat"};
    if (random_.below(5) != 0) {
      Entry entry = fileEntry(nameWord(vocabulary_, random_) + "." + std::string(random_.pick(kText)), 0644);
      entry.size = random_.logBetween(200, 6 * kKiB);
      entry.plan.content = Content::text;
      entry.seed = random_.next();
      return add(std::move(entry));
    }
    const std::string kind(random_.pick(kBinary));
    const bool png = kind == "png";
    return binaryFile(nameWord(vocabulary_, random_) + "." + kind, 0644, random_.logBetween(300, 16 * kKiB),
                      png ? kPng : "", png ? 0.95 : 0.3 + 0.6 * random_.unit());
  }

  std::string binaryFile(const std::string& name, mode_t mode, std::uint64_t size, std::string_view magic,
                         double randomShare) {
    Entry entry = fileEntry(name, mode);
    entry.size = size;
    entry.plan = {Content::binary, randomShare, std::string(magic)};
    entry.seed = random_.next();
    return add(std::move(entry));
  }

  void fixedFile(const std::string& name, std::string content) {
    Entry entry = fileEntry(name, 0644);
    entry.size = content.size();
    entry.plan.magic = std::move(content);
    add(std::move(entry));
  }

  static Entry fileEntry(const std::string& name, mode_t mode) {
    Entry entry;
    entry.kind = Entry::file;
    entry.path = name;
    entry.mode = mode;
    return entry;
  }

  void link(const std::string& name, const std::string& target) {
    Entry entry;
    entry.kind = Entry::link;
    entry.path = name;
    entry.target = target;
    add(std::move(entry));
  }

  void enter(const std::string& name) {
    Entry entry;  // a folder
    entry.path = name;
    const std::string added = add(entry);
    entry.path = open_.empty() ? added : open_.back().entry.path + "/" + added;
    open_.push_back({std::move(entry), {}});
  }

  void leave() {
    writer_.finishFolder(open_.back().entry);
    open_.pop_back();
  }

  /// Writes `entry`, whose path is a name in the innermost open folder (made unique
  /// there first); returns that name.
  std::string add(Entry entry) {
    if (written_ == entries_) throw std::logic_error("the small-files shape planned more entries than asked for");
    std::string name = entry.path;
    if (!open_.empty()) {
      name = uniqueName(name, open_.back().names);
      open_.back().names.insert(name);
      entry.path = open_.back().entry.path + "/" + name;
    }
    writer_.add(entry);
    ++written_;
    return name;
  }

  Random random_;
  const Vocabulary& vocabulary_;
  std::uint64_t entries_, written_ = 0;
  BundleWriter& writer_;
  std::vector<OpenFolder> open_;
};

// ---------------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: make_bundle [--seed N] [--size-mb N | --shape small-files --entries N] [--zip-only] [FOLDER] ZIP";

struct Arguments {
  std::uint64_t seed = 1;
  double sizeMiB = kReferenceMiB;
  bool smallFiles = false, zipOnly = false;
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
          value < SmallFiles::kLeast || value > SmallFiles::kMost)
        throw std::invalid_argument("--entries needs a whole number from " + std::to_string(SmallFiles::kLeast) +
                                    " to " + std::to_string(SmallFiles::kMost) + ", not \"" + text + "\"");
      arguments.entries = value;
    } else if (arg == "--shape" && i + 1 < argc) {
      const std::string shape = argv[++i];
      if (shape != "realistic" && shape != "small-files")
        throw std::invalid_argument("--shape is realistic or small-files, not \"" + shape + "\"");
      arguments.smallFiles = shape == "small-files";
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
    Planner planner(arguments.seed, arguments.sizeMiB);
    BundleWriter writer(arguments.folder, arguments.zip, planner.vocabulary());
    if (arguments.smallFiles) {
      SmallFiles(arguments.seed, arguments.entries, planner.vocabulary(), writer).write();
    } else {
      writeRealistic(planner.plan(), writer);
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
