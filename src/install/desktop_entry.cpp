#include "install/desktop_entry.h"

#include "core/escape.h"
#include "install/bundle_info.h"
#include "platform/files.h"

namespace lumafen {

namespace {

constexpr const char* kEntryName = "lumafen.desktop";
constexpr const char* kSystemApplications = "/usr/local/share/applications";

/// A value of the format's string types: backslash and the blanks it names
/// escaped; other control characters, which no value may hold, dropped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Compared as unsigned because `char` may be signed: the bytes of a UTF-8 letter would
        // then be negative and be dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
  return out;
}

/// One Exec argument: always quoted, with the four characters that quoting
/// leaves special escaped, and "%" doubled so that it is no field code.
std::string execArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// Keeps an icon name taken from the property list inside the resources folder: no separators, no
// "..".
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isPng(const std::string& path) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (platform::kindOf(path) != platform::ItemKind::other) return false;
  const std::optional<std::string> start = platform::readRegularFile(path, kSignature.size());
  return start && start->starts_with(kSignature);
}

/// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD, as
/// the format's locale strings must be UTF-8.
std::string validUtf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

DesktopApp desktopAppOf(const std::string& bundle) {
  const BundleInfo info = bundleInfoOf(bundle);
  DesktopApp app;
  app.name = info.name;
  if (app.name.empty()) {
    app.name = platform::fileName(bundle);
    if (app.name.ends_with(".app")) app.name.resize(app.name.size() - 4);
  }
  app.executable = info.executable;
  const std::string resources = bundle + "/Contents/Resources/";
  const std::string& named = info.iconFile;
  for (const std::string& candidate : {named, named + ".png", std::string("AppIcon.png")}) {
    if (plainName(candidate) && isPng(resources + candidate)) {
      app.icon = resources + candidate;
      break;
    }
  }
  return app;
}

std::string desktopEntryText(const DesktopApp& app) {
  std::string name = app.name;
  for (char& c : name)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=" + escaped(validUtf8(name)) + "\n"
      "Comment=Installed by Lumafen Setup\n"
      "Exec=" + escaped(execArgument(app.executable)) + "\n"
      "TryExec=" + escaped(app.executable) + "\n";
  if (!app.icon.empty()) text += "Icon=" + escaped(app.icon) + "\n";
  text += "Terminal=false\n";
  return text;
}

std::string desktopEntryPath(const std::string& into) {
  // Only the normalised "/Applications" itself counts as system-wide; a folder below it gets the
  // user's entry.
  const std::string folder =
      platform::normalPath(into) == "/Applications" ? kSystemApplications : platform::userDataFolder() + "/applications";
  return folder + "/" + kEntryName;
}

void writeDesktopEntry(const std::string& bundle, const std::string& into) {
  const std::string path = desktopEntryPath(into);
  // The path is always built with a "/", so the search for the last one can't fail.
  platform::createFolders(path.substr(0, path.find_last_of('/')));
  platform::writeFileAtomically(path, desktopEntryText(desktopAppOf(bundle)));
}

}  // namespace lumafen
