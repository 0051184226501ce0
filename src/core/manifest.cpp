#include "core/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/failure.h"
#include "core/text.h"

namespace lumafen {

namespace {

using Json = nlohmann::json;
using Event = Json::parse_event_t;

constexpr const char* kUnreadable = textMark("The release's list of files can't be read.");
constexpr const char* kMistyped = textMark("The member %s is missing or isn't of the expected type.");
constexpr const char* kNotThere = textMark("The member %s doesn't belong there.");

[[noreturn]] void refuse(const char* pattern, std::string_view value = {}) {
  throw Failure(text(kUnreadable), fill(text(pattern), {value}));
}

/// The deepest value of the format: a member of an entry (root 0, "entries" 1,
/// an entry 2, its members 3). Anything deeper is not the format.
constexpr int kMaxDepth = 3;
/// At most this many values in all: each entry has ten members at most.
constexpr std::size_t kMaxValues = kMaxManifestEntries * 12 + 16;

/// The compression methods ditto decodes.
constexpr std::uint16_t kMethods[] = {0, 8, 12, 14, 93, 95};

constexpr std::size_t kLocalHeaderSize = 30;

bool isLowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// One object of the format, read member by member.
class Members {
 public:
  Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const Json& member(const char* name, bool (Json::*isType)() const noexcept) {
    const auto found = object_.find(name);
    if (found == object_.end() || !((*found).*isType)()) refuse(kMistyped, label(name));
    return *found;
  }

  /// Refuses the member `name` when it is there.
  void absent(const char* name) const {
    if (object_.contains(name)) refuse(kNotThere, label(name));
  }

  std::uint64_t number(const char* name, std::uint64_t most) {
    const std::uint64_t value = member(name, &Json::is_number_unsigned).get<std::uint64_t>();
    if (value > most) outOfRange(name);
    return value;
  }

  const std::string& string(const char* name) {
    return member(name, &Json::is_string).get_ref<const std::string&>();
  }

  std::string digest(const char* name) {
    const std::string& value = string(name);
    if (!isLowerHexDigest(value)) outOfRange(name);
    return value;
  }

  [[noreturn]] void outOfRange(const char* name) const {
    refuse(textMark("The member %s has a value out of range."), label(name));
  }

 private:
  std::string label(std::string_view name) const { return where_ + std::string(name); }

  const Json& object_;
  std::string where_;
};

/// Whether `path` is plain and relative: no leading "/", no empty, "." or ".."
/// component, no backslash or NUL, within the path and name limits.
bool isPlainPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxManifestPath) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxManifestName) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

ManifestEntry entryFrom(const Json& object, std::size_t index) {
  Members members(object, "entries/" + std::to_string(index) + "/");
  ManifestEntry entry;
  entry.path = members.string("path");
  if (!isPlainPath(entry.path)) refuse(textMark("The path \"%s\" isn't a plain relative path."), entry.path);
  const std::string& kind = members.string("kind");
  if (kind == "file") {
    entry.kind = ManifestEntry::Kind::file;
  } else if (kind == "folder") {
    entry.kind = ManifestEntry::Kind::folder;
  } else if (kind == "link") {
    entry.kind = ManifestEntry::Kind::link;
  } else {
    members.outOfRange("kind");
  }
  entry.mode = static_cast<std::uint32_t>(members.number("mode", 07777));
  entry.size = members.number("size", kMaxManifestNumber);
  entry.method = static_cast<std::uint16_t>(members.number("method", 0xFFFF));
  if (std::find(std::begin(kMethods), std::end(kMethods), entry.method) == std::end(kMethods))
    members.outOfRange("method");
  entry.crc32 = static_cast<std::uint32_t>(members.number("crc32", 0xFFFFFFFF));
  entry.offset = members.number("offset", kMaxManifestNumber);
  entry.length = members.number("length", kMaxManifestNumber);

  // A folder has no bytes of its own; a link's bytes are its target; an empty
  // file's checksums are those of no bytes.
  if (entry.kind == ManifestEntry::Kind::folder) {
    members.absent("sha256");
    if (entry.size != 0) members.outOfRange("size");
    if (entry.crc32 != 0) members.outOfRange("crc32");
  } else {
    entry.sha256 = members.digest("sha256");
    if (entry.kind == ManifestEntry::Kind::link && (entry.size == 0 || entry.size > kMaxManifestLinkTarget))
      members.outOfRange("size");
    if (entry.size == 0 && entry.crc32 != 0) members.outOfRange("crc32");
    if (entry.size == 0 && entry.sha256 != "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      members.outOfRange("sha256");
  }
  // The local header and the name, the folder's with its trailing slash; a
  // stored entry's data besides.
  std::uint64_t least = kLocalHeaderSize + entry.path.size() + (entry.kind == ManifestEntry::Kind::folder ? 1 : 0);
  if (entry.method == 0) least += entry.size;
  if (entry.length < least) members.outOfRange("length");
  return entry;
}

bool isOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// The parser's callback: bounds depth and values, refuses a member named twice
/// in one object, a member the format does not name and a structure where the
/// format has none, as soon as it comes, and turns each entry into a
/// ManifestEntry as soon as it ends. So the parsed document never holds more
/// than the top level's and the archive's values and one entry's members, what
/// ever the input.
///
/// A fault found after a "format" other than 1 is refused for that version
/// instead, so that a manifest of a later format is refused for its version
/// (the maker's tool writes "format" first).
class Reader {
 public:
  explicit Reader(Manifest& manifest) : manifest_(manifest) {}

  bool operator()(int depth, Event event, Json& parsed) {
    try {
      return step(depth, event, parsed);
    } catch (const Failure&) {
      if (format_ && *format_ != kManifestFormat) refuseFormat(*format_);
      throw;
    }
  }

 private:
  bool step(int depth, Event event, Json& parsed) {
    const bool startsValue = event == Event::value || event == Event::object_start || event == Event::array_start;
    if (depth > kMaxDepth || (startsValue && ++values_ > kMaxValues))
      refuse(textMark("It nests deeper or holds more values than its format allows."));
    switch (event) {
      case Event::object_start:
        if ((depth == 1 && keys_[1] != "archive") || (depth == 2 && !inEntries_) || depth == 3) mistyped(depth);
        names_.emplace_back();
        break;
      case Event::array_start:
        if ((depth == 1 && keys_[1] != "entries") || depth == 0 || depth >= 2) mistyped(depth);
        inEntries_ = depth == 1;
        break;
      case Event::value:
        if (depth == 2 && inEntries_) mistyped(depth);
        if (depth == 1 && keys_[1] == "format" && parsed.is_number_unsigned()) format_ = parsed.get<std::uint64_t>();
        break;
      case Event::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!names_.back().insert(key).second) refuse(textMark("The member %s appears twice in one object."), key);
        keys_[static_cast<std::size_t>(depth)] = key;
        const bool known = depth == 1   ? isOneOf(key, {"format", "archive", "entries"})
                           : depth == 2 ? isOneOf(key, {"size", "sha256"})
                                        : isOneOf(key, {"path", "kind", "mode", "size", "sha256", "method", "crc32",
                                                        "offset", "length"});
        if (!known) refuse(kNotThere, label(depth));
        break;
      }
      case Event::object_end:
        names_.pop_back();
        if (depth == 2 && inEntries_) {
          if (manifest_.entries.size() == kMaxManifestEntries)
            refuse(textMark("It names more than %s entries."), std::to_string(kMaxManifestEntries));
          manifest_.entries.push_back(entryFrom(parsed, manifest_.entries.size()));
          return false;
        }
        break;
      case Event::array_end:
        inEntries_ = false;
        break;
    }
    return true;
  }

  /// The member at `depth` as the reasons name it: "archive/size", "entries/3/mode".
  std::string label(int depth) const {
    if (depth <= 0) return "/";
    if (depth == 1) return keys_[1];
    if (inEntries_) return "entries" + (depth == 2 ? "" : "/" + std::to_string(manifest_.entries.size()) + "/" + keys_[3]);
    return keys_[1] + "/" + keys_[2];
  }

  [[noreturn]] void mistyped(int depth) const { refuse(kMistyped, label(depth)); }

  [[noreturn]] static void refuseFormat(std::uint64_t format) {
    refuse(textMark("It has the format version %s; this installer reads version 1."), std::to_string(format));
  }

  Manifest& manifest_;
  std::size_t values_ = 0;
  /// The member names of each object open, outermost first.
  std::vector<std::unordered_set<std::string>> names_;
  /// The last member name read at each depth (1 to 3).
  std::string keys_[kMaxDepth + 1];
  bool inEntries_ = false;
  std::optional<std::uint64_t> format_;

};

/// The rules between entries: each path once, beneath folders of the manifest
/// only, and the ranges in increasing order, apart, within the archive.
void checkTogether(const Manifest& manifest) {
  std::unordered_set<std::string_view> paths, folders;
  for (const ManifestEntry& entry : manifest.entries) {
    if (!paths.insert(entry.path).second) refuse(textMark("The path \"%s\" is named twice."), entry.path);
    if (entry.kind == ManifestEntry::Kind::folder) folders.insert(entry.path);
  }
  std::uint64_t end = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    const std::string_view path = entry.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (!folders.contains(path.substr(0, slash)))
        refuse(textMark("The path \"%s\" lies beneath something that isn't a folder of the list."), entry.path);
    }
    if (entry.offset < end || entry.length > manifest.archiveSize || entry.offset > manifest.archiveSize - entry.length)
      refuse(textMark("The byte range of \"%s\" overlaps the one before it or leaves the archive."), entry.path);
    end = entry.offset + entry.length;
  }
}

}  // namespace

Manifest readManifest(std::string_view bytes) {
  if (bytes.size() > kMaxManifestSize)
    refuse(textMark("It is larger than %s bytes."), std::to_string(kMaxManifestSize));
  Manifest manifest;
  // Invalid UTF-8 inside a text is a parse error of its own for this reader.
  const Json root = Json::parse(bytes.begin(), bytes.end(), Reader(manifest), /*allow_exceptions=*/false);
  if (root.is_discarded()) refuse(textMark("It isn't well-formed JSON."));
  if (!root.is_object()) refuse(kMistyped, "/");

  // Every member is one the format names (the reader saw to it); each entry that
  // came is in manifest.entries already.
  Members top(root, "");
  const std::uint64_t format = top.member("format", &Json::is_number_unsigned).get<std::uint64_t>();
  if (format != kManifestFormat)
    refuse(textMark("It has the format version %s; this installer reads version 1."), std::to_string(format));
  Members archive(top.member("archive", &Json::is_object), "archive/");
  manifest.archiveSize = archive.number("size", kMaxManifestNumber);
  manifest.archiveSha256 = archive.digest("sha256");
  top.member("entries", &Json::is_array);
  checkTogether(manifest);
  return manifest;
}

}  // namespace lumafen
