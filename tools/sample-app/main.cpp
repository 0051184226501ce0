// lumafen-sample-app: the program inside the sample Lumafen.app bundle. Run, it
// leaves the mark file $HOME/.lumafen-sample-launched with two lines, the version
// its bundle declares and the path of its own executable, so a test can tell that
// the app was launched and which copy it was. Exit status 0, or 1 with a line on
// standard error when the mark cannot be written.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

/// The CFBundleShortVersionString of the Info.plist beside the bundle's MacOS
/// folder, or the built-in version when the program runs outside a bundle.
std::string bundleVersion(const fs::path& executable) {
  std::ifstream plist(executable.parent_path().parent_path() / "Info.plist");
  std::ostringstream text;
  text << plist.rdbuf();
  const std::string content = text.str();
  const std::string key = "<key>CFBundleShortVersionString</key>";
  const auto keyAt = content.find(key);
  const auto open = content.find("<string>", keyAt == std::string::npos ? content.size() : keyAt);
  const auto close = content.find("</string>", open == std::string::npos ? content.size() : open);
  if (keyAt == std::string::npos || open == std::string::npos || close == std::string::npos)
    return LUMAFEN_SAMPLE_VERSION;
  const auto start = open + std::string("<string>").size();
  return content.substr(start, close - start);
}

}  // namespace

int main() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    std::cerr << "lumafen-sample-app: HOME is not set, so there is nowhere to leave the mark.\n";
    return 1;
  }
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "lumafen-sample-app: cannot read /proc/self/exe: " << error.message() << ".\n";
    return 1;
  }

  // Written beside the mark and renamed over it, so a reader never sees half a mark.
  const fs::path mark = fs::path(home) / ".lumafen-sample-launched";
  const fs::path draft = mark.string() + ".draft-" + std::to_string(::getpid());
  {
    std::ofstream out(draft, std::ios::trunc);
    out << bundleVersion(executable) << '\n' << executable.string() << '\n';
    if (!out.flush()) {
      std::cerr << "lumafen-sample-app: cannot write " << draft.string() << ".\n";
      return 1;
    }
  }
  fs::rename(draft, mark, error);
  if (error) {
    fs::remove(draft, error);
    std::cerr << "lumafen-sample-app: cannot write " << mark.string() << ".\n";
    return 1;
  }
  return 0;
}
