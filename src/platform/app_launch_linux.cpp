/*
 * Turns a bundle's folder path into the path of the program inside it and hands that to
 * startDetached. The property list is searched as plain text rather than parsed as XML: its text
 * is read up to a limit, the wanted key is found, and the string after it is decoded and trimmed.
 * A name that is missing or unfit gives way to one taken from the folder. No state is kept between
 * calls.
 */
#include "platform/app_launch.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/process.h"

namespace lumafen::platform {

namespace {

constexpr const char* kBlanks = " \t\r\n";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The position after any blanks and XML comments from `at` on.
std::size_t skipFiller(const std::string& text, std::size_t at) {
  for (;;) {
    at = text.find_first_not_of(kBlanks, at);
    // An unclosed comment gives npos just as running out of text does, so callers have one failure
    // value to check.
    if (at == std::string::npos || text.compare(at, 4, "<!--") != 0) return at;
    const auto end = text.find("-->", at + 4);
    if (end == std::string::npos) return std::string::npos;
    at = end + 3;
  }
}

// Character data with the XML entities the property list writer uses decoded;
// anything it does not recognise is kept as written.
std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto semicolon = text[i] == '&' ? text.find(';', i) : std::string::npos;
    if (semicolon == std::string::npos) {
      out += text[i];
      continue;
    }
    const std::string entity = text.substr(i + 1, semicolon - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      char* end = nullptr;
      const unsigned long code = std::strtoul(entity.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
      // "#65" and "#x41" both give 'A'; the end check rejects trailing characters, as in "#65z",
      // and a bare "#x" is rejected because it yields 0.
      if (*end != '\0' || code == 0 || code > 0x7F) {
        out += text.substr(i, semicolon - i + 1);  // only plain ASCII is decoded
        i = semicolon;
        continue;
      }
      out += static_cast<char>(code);
    } else {
      out += text.substr(i, semicolon - i + 1);
    }
    // Continues after the semicolon, so decoded output isn't read again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semicolon;
  }
  return out;
}

// A file name that stays inside Contents/MacOS/: anything else is no program name.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string plistString(const std::string& plist, const std::string& key) {
  const std::string wanted = "<key>" + key + "</key>";
  // A key followed by some other type, such as <integer>, doesn't end the search; a later
  // occurrence with a string value still counts.
  for (auto at = plist.find(wanted); at != std::string::npos; at = plist.find(wanted, at + 1)) {
    const auto value = skipFiller(plist, at + wanted.size());
    if (value == std::string::npos) return "";
    if (plist.compare(value, 8, "<string>") == 0) {
      const auto end = plist.find("</string>", value + 8);
      if (end == std::string::npos) return "";
      // Decoding comes first, so blanks written as entities, such as "&#32;", are trimmed at the
      // ends too.
      return trimmed(decoded(plist.substr(value + 8, end - value - 8)));
    }
    if (plist.compare(value, 9, "<string/>") == 0) return "";
  }
  return "";
}

std::string infoPlistText(const std::string& bundle) {
  constexpr std::size_t kMost = 1 << 20;
  std::ifstream info(bundle + "/Contents/Info.plist", std::ios::binary);
  if (!info) return "";
  std::string text(kMost, '\0');
  info.read(text.data(), static_cast<std::streamsize>(kMost));
  // A shorter file sets the stream's fail state, but gcount still tells how much arrived; the zero
  // padding is cut off here.
  text.resize(static_cast<std::size_t>(info.gcount()));
  return text;
}

std::string applicationExecutable(const std::string& bundle) {
  std::string folder = bundle;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  std::string name = plistString(infoPlistText(folder), "CFBundleExecutable");
  if (!isPlainName(name)) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which takes the whole path.
    // "/opt/Foo.app/" ends up as "/opt/Foo.app/Contents/MacOS/Foo".
    name = folder.substr(folder.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  }
  return folder + "/Contents/MacOS/" + name;
}

void openApplication(const std::string& bundle) { startDetached(applicationExecutable(bundle)); }

}  // namespace lumafen::platform
