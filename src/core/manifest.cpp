#include "core/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "core/failure.h"
#include "core/text.h"

namespace lumafen {

namespace {

using Json = nlohmann::json;
using Event = Json::parse_event_t;

constexpr const char* kUnreadable = textMark("The release's list of files can't be read.");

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

/// One object of the format, read member by member: each member taken once, and
/// at the end every member the format does not name refused.
class Members {
 public:
  Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const Json& member(const char* name, bool (Json::*isType)() const noexcept) {
    taken_.insert(name);
    const auto found = object_.find(name);
    if (found == object_.end() || !((*found).*isType)())
      refuse(textMark("The member %s is missing or isn't of the expected type."), label(name));
    return *found;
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

  /// Refuses a member that was not taken.
  void noOthers() const {
    for (const auto& [name, value] : object_.items())
      if (!taken_.contains(name)) refuse(textMark("The member %s doesn't belong there."), label(name));
  }

 private:
  std::string label(std::string_view name) const { return where_ + std::string(name); }

  const Json& object_;
  std::string where_;
  std::set<std::string, std::less<>> taken_;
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
  members.noOthers();
  return entry;
}

/// The parser's callback: bounds depth and values, refuses a member named twice
/// in one object, and turns each entry into a ManifestEntry as soon as it ends,
/// so that the parsed document never holds more than one entry at a time.
///
/// An entry's fault is kept until the whole document is read, so that a manifest
/// of another format version is refused for its version, not its entries.
class Reader {
 public:
  Reader(Manifest& manifest, std::optional<Failure>& entryFault) : manifest_(manifest), entryFault_(entryFault) {}

  bool operator()(int depth, Event event, Json& parsed) {
    const bool startsValue = event == Event::value || event == Event::object_start || event == Event::array_start;
    if (depth > kMaxDepth || (startsValue && ++values_ > kMaxValues))
      refuse(textMark("It nests deeper or holds more values than its format allows."));
    switch (event) {
      case Event::object_start:
        keys_.emplace_back();
        break;
      case Event::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!keys_.back().insert(key).second) refuse(textMark("The member %s appears twice in one object."), key);
        if (depth == 1) topKey_ = key;
        break;
      }
      case Event::object_end:
        keys_.pop_back();
        if (depth == 2 && inEntries_) {
          if (manifest_.entries.size() == kMaxManifestEntries)
            refuse(textMark("It names more than %s entries."), std::to_string(kMaxManifestEntries));
          if (!entryFault_) {
            try {
              manifest_.entries.push_back(entryFrom(parsed, manifest_.entries.size()));
            } catch (const Failure& fault) {
              entryFault_.emplace(fault);
            }
          }
          return false;
        }
        break;
      case Event::array_start:
        if (depth == 1 && topKey_ == "entries") inEntries_ = true;
        break;
      case Event::array_end:
        if (depth == 1) inEntries_ = false;
        break;
      case Event::value:
        break;
    }
    return true;
  }

 private:
  Manifest& manifest_;
  std::optional<Failure>& entryFault_;
  std::size_t values_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string topKey_;
  bool inEntries_ = false;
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
  std::optional<Failure> entryFault;
  // Invalid UTF-8 inside a text is a parse error of its own for this reader.
  const Json root = Json::parse(bytes.begin(), bytes.end(), Reader(manifest, entryFault), /*allow_exceptions=*/false);
  if (root.is_discarded()) refuse(textMark("It isn't well-formed JSON."));
  if (!root.is_object()) refuse(textMark("The member %s is missing or isn't of the expected type."), "/");

  Members top(root, "");
  const std::uint64_t format = top.member("format", &Json::is_number_unsigned).get<std::uint64_t>();
  if (format != kManifestFormat)
    refuse(textMark("It has the format version %s; this installer reads version 1."), std::to_string(format));
  if (entryFault) throw *entryFault;
  Members archive(top.member("archive", &Json::is_object), "archive/");
  manifest.archiveSize = archive.number("size", kMaxManifestNumber);
  manifest.archiveSha256 = archive.digest("sha256");
  archive.noOthers();
  // Every entry that was an object is in manifest.entries already; what is left is not one.
  const Json& entries = top.member("entries", &Json::is_array);
  if (!entries.empty()) refuse(textMark("The member %s is missing or isn't of the expected type."), "entries");
  top.noOthers();
  checkTogether(manifest);
  return manifest;
}

}  // namespace lumafen
