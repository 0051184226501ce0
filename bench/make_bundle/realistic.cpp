// The realistic shape: the plan of the whole tree, decided before anything is written.

#include <algorithm>
#include <cmath>

#include "bundle.hpp"

namespace bundle {

namespace {

// Targets the plan works towards, not exact totals. `mediumBinaries` includes the main executable
// and the four framework binaries, `folders` includes the skeleton's own folders, and the
// framework headers come on top of `texts`.
struct Counts {
  std::size_t texts, smallBinaries, icons, mediumBinaries, largeBinaries, folders;
};

// Scales each count linearly from the reference size, rounds it and raises it to its minimum. At
// 31.5 MiB the scale is 0.1: 300 texts, 7 medium binaries and 152 folders, while 4 large binaries
// become 0.4, round to 0 and are raised to 1. The minimum of 6 medium binaries matters: plan()
// subtracts five from that unsigned count, which would wrap around if it were smaller.
Counts countsFor(double sizeMiB) {
  const double scale = sizeMiB / kReferenceMiB;
  auto scaled = [scale](double n, std::size_t least) {
    return std::max(least, static_cast<std::size_t>(std::lround(n * scale)));
  };
  return {scaled(3000, 1), scaled(600, 1), scaled(370, 1), scaled(70, 6), scaled(4, 1), scaled(1519, 4)};
}

// Builds the entry list in memory without writing anything. All choices come from the single
// stream `random_`, so adding, removing or moving a draw changes everything planned after it for
// the same seed. The object is good for one plan() call, which moves the collected entries out.
class Planner {
 public:
  Planner(std::uint64_t seed, double sizeMiB, const Vocabulary& vocabulary)
      : random_(seed), vocabulary_(vocabulary), counts_(countsFor(sizeMiB)),
        targetBytes_(static_cast<std::uint64_t>(sizeMiB * static_cast<double>(kMiB))) {}

  // Goes from fixed to flexible: the skeleton first, then folders up to their count, then files
  // spread over those folders, and last the large binaries, whose sizes depend on the sum of all
  // the others.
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
      // Makes the framework's Resources folder a place where generated folders and files can land,
      // next to the app's own Resources.
      contentRoots_.push_back(version + "/Resources");
      addBinary(version + "/" + name, 0755, random_.between(3 * kMiB / 10, 2 * kMiB), kMachO, 0.8);
      --medium;
      addFile(version + "/Resources/Info.plist", 0644, infoPlist());
      // Link targets are relative to the folder holding the link, so `Current` points to its
      // sibling `A`, and the links in the framework's root go through `Versions/Current`.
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
    // The skeleton and the locales already make 35 folders, so a smaller target adds none here; at
    // the reference size the loop adds 1,484.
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
      // Code files get the executable mode and the Mach-O magic. The mode also keeps them off
      // makePointRelease()'s list of files to drop or re-mode.
      const bool code = kind == "dylib" || kind == "so";
      addBinary(unique(anyFolder() + "/" + word() + "." + kind), code ? 0755 : 0644,
                random_.logBetween(2 * kKiB, 200 * kKiB), code ? kMachO : "", 0.7);
    }
    for (std::size_t i = 0; i < counts_.icons; ++i) {
      static constexpr std::array<std::string_view, 3> kIcons = {"png", "icns", "tiff"};
      addBinary(unique(anyFolder() + "/" + word() + "." + std::string(random_.pick(kIcons))), 0644,
                random_.logBetween(kKiB, 100 * kKiB), kPng, 0.98);
    }
    // `medium` is what remains after the main executable and the frameworks: 65 of 70 at the
    // reference size.
    for (std::size_t i = 0; i < medium; ++i) {
      static constexpr std::array<std::string_view, 4> kMedium = {"dylib", "pak", "dat", "bin"};
      addBinary(unique(anyFolder() + "/" + word() + "." + std::string(random_.pick(kMedium))), 0644,
                random_.between(3 * kMiB / 10, 2 * kMiB), "", 0.7);
    }

    // The large binaries take what is left of the size, in unequal parts.
    std::uint64_t planned = 0;
    for (const auto& entry : files_) planned += entry.size;
    // If the other files already fill the target, each large binary gets 1 MiB on average and the
    // bundle ends up larger than asked for.
    const std::uint64_t left = targetBytes_ > planned ? targetBytes_ - planned : counts_.largeBinaries * kMiB;
    std::vector<double> weights(counts_.largeBinaries);
    // Weights lie in [0.5, 1.5), so no large binary is planned at more than about three times
    // another. With 200 MiB left and weights 0.5, 1, 1 and 1.5, the sizes are 25, 50, 50 and 75
    // MiB.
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

 private:
  std::string word() { return nameWord(vocabulary_, random_); }

  // Reserves the name it returns, so a later call cannot hand it out again. The add functions
  // insert the path once more, which changes nothing in a set.
  std::string unique(const std::string& path) {
    std::string candidate = uniqueName(path, taken_);
    taken_.insert(candidate);
    return candidate;
  }

  // One draw covers both lists, so every folder is equally likely. With 1,496 content folders and
  // 5 roots, a draw of 1,498 falls past the first list and gives root 2.
  std::string anyFolder() {
    const std::size_t choices = contentFolders_.size() + contentRoots_.size();
    const std::size_t i = random_.below(choices);
    return i < contentFolders_.size() ? contentFolders_[i] : contentRoots_[i - contentFolders_.size()];
  }

  // `holdsContent` opens the folder to generated files and subfolders; structural folders such as
  // `Versions` leave it false and receive only what plan() puts there.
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

  // Links are kept in `files_` with size 0, so they do not count towards the planned bytes.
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
    // `size` must equal the length of `magic`: makePointRelease() recognises fixed content by
    // that. The size is read before the string is moved away.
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
    // Filled by position, so the values must follow the order of FilePlan's fields.
    entry.plan = {Content::binary, randomShare, std::string(magic)};
    entry.seed = random_.next();
    files_.push_back(std::move(entry));
  }

  Random random_;
  const Vocabulary& vocabulary_;
  Counts counts_;
  // The budget for the files' uncompressed bytes, not for the archive.
  std::uint64_t targetBytes_;
  std::vector<Entry> folders_;
  std::vector<Entry> files_;
  std::vector<std::string> contentRoots_;
  std::vector<std::string> contentFolders_;
  std::set<std::string> taken_;
};

/// The point release of a planned bundle, the same for the same seed: the main
/// executable and about 3 % of the other files below 8 MiB rebuilt (new content of
/// the same kind and size), two files added, one removed, one made executable.
void makePointRelease(std::vector<Entry>& entries, std::uint64_t seed) {
  // A stream of its own, apart from the planner's, so these choices leave the plan itself
  // untouched.
  Random random(seed ^ 0x5017E1EA5Eull);
  std::vector<std::size_t> plain;  // small, non-executable files: candidates to drop or re-mode
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    // Folders, links and files of fixed content, such as Info.plist, stay.
    const bool fixed = !entry.plan.magic.empty() && entry.size == entry.plan.magic.size();
    if (entry.kind != Entry::file || fixed) continue;
    const bool executable = entry.path == std::string(kApp) + "/Contents/MacOS/Lumafen";
    // The main executable is always rebuilt and takes no chance draw. A new seed alone changes the
    // content; path, mode, size and plan stay.
    if (executable || (entry.size < 8 * kMiB && random.below(100) < 3)) {
      entry.seed = random.next();
    } else if (entry.mode == 0644 && entry.size < 8 * kMiB) {
      plain.push_back(i);
    }
  }
  // With two or more candidates the two positions differ: of 9, number 3 becomes executable and
  // number 6 is removed; of 2, numbers 0 and 1. The indices in `plain` hold only until the erase
  // shifts the entries behind it.
  if (plain.size() >= 2) {
    entries[plain[plain.size() / 3]].mode = 0755;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(plain[2 * plain.size() / 3]));
  }
  for (const char* name : {"Whats New.txt", "point-release.dat"}) {
    Entry added;
    added.kind = Entry::file;
    added.path = std::string(kApp) + "/Contents/Resources/" + name;
    added.mode = 0644;
    added.size = 24 * kKiB;
    added.plan.content = name[0] == 'W' ? Content::text : Content::binary;
    added.plan.randomShare = 0.5;
    added.seed = random.next();
    entries.push_back(std::move(added));
  }
  // The added files sit at the end until this sort moves them to their place by path.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

}  // namespace

void writeRealistic(std::uint64_t seed, double sizeMiB, const Vocabulary& vocabulary, BundleWriter& writer,
                    bool pointRelease) {
  std::vector<Entry> entries = Planner(seed, sizeMiB, vocabulary).plan();
  if (pointRelease) makePointRelease(entries, seed);
  for (const Entry& entry : entries) writer.add(entry);
  // Sorted paths can put a file named like a folder plus an extension between the
  // folder and what it holds, so folders are finished at the end, deepest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // '.' sorts just before '/', so the order can be `Foo`, `Foo.txt`, `Foo/Bar`: a neighbour
    // outside the folder does not mean the folder is complete. Walking backwards reaches `Foo/Bar`
    // before `Foo`, since a folder's path is a prefix of what it holds.
    if (it->kind == Entry::folder) writer.finishFolder(*it);
  }
}

}  // namespace bundle
