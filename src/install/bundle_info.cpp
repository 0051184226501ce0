#include "install/bundle_info.h"

#include <plist/plist.h>

#include <memory>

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

/// A file name that stays inside Contents/MacOS/: anything else is no program name.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

BundleInfo bundleInfoFrom(std::string_view plist, const std::string& bundle) {
  BundleInfo info;
  std::string executable;
  if (!plist.empty() && plist.size() <= kInfoPlistMost) {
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
