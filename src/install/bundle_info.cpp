#include "install/bundle_info.h"

#include <plist/plist.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace lumafen {

namespace {

constexpr const char* kBlanks = " \t\r\n";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

/// The string value of `key` in `dictionary`; "" when missing or not a string.
std::string stringOf(plist_t dictionary, const char* key) {
  const plist_t item = plist_dict_get_item(dictionary, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return "";
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  return value ? trimmed(std::string_view(value, length)) : "";
}

std::string firstOf(plist_t dictionary, const char* key, const char* otherwise) {
  std::string value = stringOf(dictionary, key);
  return value.empty() ? stringOf(dictionary, otherwise) : value;
}

/// The deepest nesting of arrays and dictionaries read. The library's readers
/// and its release recurse once a level, so a small file nested deeply enough
/// would exhaust the stack; no bundle's Info.plist comes near this.
constexpr int kMostLevels = 64;

/// The big-endian number of `size` bytes at `at`; false when they lie outside.
bool readNumber(std::string_view bytes, std::uint64_t at, std::uint64_t size, std::uint64_t& value) {
  if (size == 0 || size > 8 || at > bytes.size() || size > bytes.size() - at) return false;
  value = 0;
  for (std::uint64_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return true;
}

/// Whether the containers of a binary property list nest at most `kMostLevels`
/// deep and it names at most a million references in all (its objects may be
/// shared, so the references are what a walk must bound). False also when its
/// tables point outside it: the library refuses such a file anyway.
bool binaryNestingBounded(std::string_view bytes) {
  constexpr std::uint64_t kMostVisits = 1 << 20;
  if (bytes.size() < 8 + 32) return false;
  const std::uint64_t trailer = bytes.size() - 32;
  const std::uint64_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::uint64_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  std::uint64_t objects = 0, top = 0, table = 0;
  if (!readNumber(bytes, trailer + 8, 8, objects) || !readNumber(bytes, trailer + 16, 8, top) ||
      !readNumber(bytes, trailer + 24, 8, table) || top >= objects || offsetSize == 0 || refSize == 0 ||
      table >= trailer)
    return false;
  std::vector<std::pair<std::uint64_t, int>> pending{{top, 1}};
  std::uint64_t visits = 0;
  while (!pending.empty()) {
    const auto [object, level] = pending.back();
    pending.pop_back();
    if (++visits > kMostVisits || object >= objects || object > (bytes.size() - table) / offsetSize) return false;
    std::uint64_t at = 0;
    if (!readNumber(bytes, table + object * offsetSize, offsetSize, at) || at >= bytes.size()) return false;
    const auto marker = static_cast<unsigned char>(bytes[at]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) continue;  // no container
    if (level > kMostLevels) return false;
    std::uint64_t count = marker & 0x0F;
    std::uint64_t refs = at + 1;
    if (count == 0x0F) {  // the count follows as an integer object
      if (refs >= bytes.size() || static_cast<unsigned char>(bytes[refs]) >> 4 != 0x1) return false;
      const std::uint64_t size = std::uint64_t{1} << (static_cast<unsigned char>(bytes[refs]) & 0x0F);
      if (!readNumber(bytes, refs + 1, size, count)) return false;
      refs += 1 + size;
    }
    if (kind == 0xD) count *= 2;  // keys, then values
    if (count > kMostVisits) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t child = 0;
      if (!readNumber(bytes, refs + i * refSize, refSize, child)) return false;
      pending.emplace_back(child, level + 1);
    }
  }
  return true;
}

/// Whether the arrays and dictionaries of an XML property list nest at most
/// `kMostLevels` deep, counted from its tags (comments, processing instructions
/// and declarations skipped; an empty element "<array/>" opens nothing).
bool xmlNestingBounded(std::string_view text) {
  int level = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      at = text.find("-->", at + 4);
      if (at == std::string_view::npos) return true;  // unclosed: the library refuses it
      continue;
    }
    const std::size_t end = text.find('>', at);
    if (end == std::string_view::npos) return true;
    const std::string_view tag = text.substr(at, end - at + 1);
    const bool empty = tag.ends_with("/>");
    if (!empty && (tag.starts_with("<array") || tag.starts_with("<dict"))) {
      if (++level > kMostLevels) return false;
    } else if (tag.starts_with("</array") || tag.starts_with("</dict")) {
      --level;
    }
    at = end;
  }
  return true;
}

bool nestingBounded(std::string_view plist) {
  return plist.starts_with("bplist") ? binaryNestingBounded(plist) : xmlNestingBounded(plist);
}

/// A file name that stays inside Contents/MacOS/: anything else is no program name.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

BundleInfo bundleInfoFrom(std::string_view plist, const std::string& bundle) {
  BundleInfo info;
  std::string executable;
  // A UTF-8 byte order mark, which editors write and other readers of property
  // lists pass over, is no part of the document; the library would refuse it.
  if (plist.starts_with("\xEF\xBB\xBF")) plist.remove_prefix(3);
  if (!plist.empty() && plist.size() <= kInfoPlistMost && nestingBounded(plist)) {
    plist_t root = nullptr;
    plist_from_memory(plist.data(), static_cast<std::uint32_t>(plist.size()), &root);
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (root && plist_get_node_type(root) == PLIST_DICT) {
      info.readable = true;
      info.version = firstOf(root, "CFBundleShortVersionString", "CFBundleVersion");
      info.name = firstOf(root, "CFBundleDisplayName", "CFBundleName");
      info.iconFile = stringOf(root, "CFBundleIconFile");
      executable = stringOf(root, "CFBundleExecutable");
    }
  }
  std::string folder = bundle;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!isPlainName(executable)) {
    executable = folder.substr(folder.rfind('/') + 1);
    if (executable.size() > 4 && executable.ends_with(".app")) executable.resize(executable.size() - 4);
  }
  info.executable = folder + "/Contents/MacOS/" + executable;
  return info;
}

BundleInfo bundleInfoOf(const std::string& bundle) {
  const std::optional<std::string> bytes = platform::readRegularFile(bundle + "/Contents/Info.plist", kInfoPlistMost);
  return bundleInfoFrom(bytes && bytes->size() <= kInfoPlistMost ? std::string_view(*bytes) : std::string_view(),
                        bundle);
}

std::optional<std::string> installedVersion(const std::string& bundle) {
  if (platform::kindOf(platform::resolvedPath(bundle)) != platform::ItemKind::folder) return std::nullopt;
  return bundleInfoOf(bundle).version;
}

}  // namespace lumafen
