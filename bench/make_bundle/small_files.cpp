// The small-files shape, made entry by entry: only the open folders and the names
// in them are kept.

#include <stdexcept>

#include "bundle.hpp"

namespace bundle {

namespace {

class SmallFiles {
 public:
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

}  // namespace

void writeSmallFiles(std::uint64_t seed, std::uint64_t entries, const Vocabulary& vocabulary, BundleWriter& writer) {
  SmallFiles(seed, entries, vocabulary, writer).write();
}

}  // namespace bundle
