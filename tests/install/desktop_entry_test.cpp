#include "install/desktop_entry.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;

// The length is given because the bytes include NULs: without it the string would end after the
// 8-byte signature instead of running on to IHDR.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string plistWith(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries + "</dict>\n</plist>\n";
}

TEST(DesktopEntryTest, NameProgramAndIconComeFromTheBundle) {
  const struct {
    std::string plist;
    std::vector<std::pair<std::string, std::string>> resources;
    std::string name;
    std::string program;
    // Expected file name under Contents/Resources; empty means the app gets no icon.
    std::string icon;
  } cases[] = {
      {"<key>CFBundleExecutable</key><string>Run</string><key>CFBundleDisplayName</key><string>Lumafen Pro</string>"
       "<key>CFBundleName</key><string>Lumafen</string><key>CFBundleIconFile</key><string>Icon</string>",
       {{"Icon.png", kPng}, {"AppIcon.png", kPng}}, "Lumafen Pro", "Run", "Icon.png"},
      {"<key>CFBundleName</key><string>Lumafen &amp; Co</string><key>CFBundleIconFile</key><string>Icon.icns</string>",
       {{"Icon.icns", "icns"}, {"AppIcon.png", kPng}}, "Lumafen & Co", "Lumafen", "AppIcon.png"},
      {"", {{"AppIcon.png", "not a PNG"}}, "Lumafen", "Lumafen", ""},
      {"<key>CFBundleIconFile</key><string>../../outside.png</string>", {}, "Lumafen", "Lumafen", ""},
  };
  // The display name wins over CFBundleName, and an icon named without a suffix is found as a
  // .png. An .icns icon gives way to AppIcon.png, which must itself hold PNG data. With no keys at
  // all, name and program both come out as Lumafen.
  for (const auto& c : cases) {
    test::TempFolder folder;
    const fs::path bundle = folder / "Lumafen.app";
    test::writeFile(bundle / "Contents/Info.plist", plistWith(c.plist));
    for (const auto& [name, content] : c.resources) test::writeFile(bundle / "Contents/Resources" / name, content);
    test::writeFile(folder / "outside.png", kPng);
    const DesktopApp app = desktopAppOf(bundle.string());
    EXPECT_EQ(app.name, c.name);
    EXPECT_EQ(app.executable, (bundle / "Contents/MacOS" / c.program).string());
    EXPECT_EQ(app.icon, c.icon.empty() ? "" : (bundle / "Contents/Resources" / c.icon).string()) << c.plist;
  }
}

// Whatever the folder's name holds, the entry is one the desktop accepts, and its
// program is the one installed.
TEST(DesktopEntryTest, EntriesPassTheValidatorWhateverThePathHolds) {
  const struct {
    std::string folder;
    // The Exec line as it stands in the file, after two layers of escaping. Quoting puts a
    // backslash before a quote, backtick, dollar or backslash, then the entry's string rule
    // doubles each backslash: $HOME gets two in front and a single backslash becomes four. A
    // percent sign is doubled instead, since it would start a field code.
    std::string exec;
  } cases[] = {
      {"/opt/apps", "Exec=\"/opt/apps/Lumafen.app/Contents/MacOS/Lumafen\""},
      {"/home/a b/Apps", "Exec=\"/home/a b/Apps/Lumafen.app/Contents/MacOS/Lumafen\""},
      {"/x/\"q\"/$HOME/`c`/100%", "Exec=\"/x/\\\\\"q\\\\\"/\\\\$HOME/\\\\`c\\\\`/100%%/Lumafen.app/Contents/MacOS/Lumafen\""},
      {"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash/Lumafen.app/Contents/MacOS/Lumafen\""},
  };
  test::TempFolder out;
  for (const auto& c : cases) {
    // The line break in the name would otherwise split the entry's Name line in two; a space is
    // expected in its place.
    DesktopApp app{"Lumafen\nNew", c.folder + "/Lumafen.app/Contents/MacOS/Lumafen", c.folder + "/icon.png"};
    const std::string text = desktopEntryText(app);
    // The line breaks on both sides tie the match to a whole line, so the tail of TryExec= cannot
    // pass for Exec=.
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Lumafen New\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec="), std::string::npos) << text;
    test::writeFile(out / "lumafen.desktop", text);
    test::ProgramResult check = test::runProgram("desktop-file-validate", {(out / "lumafen.desktop").string()});
    EXPECT_EQ(check.status, 0) << text << check.out << check.err;
    EXPECT_EQ(check.out.find("error"), std::string::npos) << text << check.out;
  }
}

// The entry's Name is a locale string, which must be UTF-8: a name from the
// bundle with bytes that are not keeps its valid characters, the rest as U+FFFD.
TEST(DesktopEntryTest, NameIsAlwaysValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"Lumafen \xff\xfe Pro", "Name=Lumafen \xEF\xBF\xBD\xEF\xBF\xBD Pro\n"},
      {"Caf\xc3\xa9 \xc3", "Name=Caf\xc3\xa9 \xEF\xBF\xBD\n"},  // a sequence cut short
      {"\xed\xa0\x80", "Name=\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},  // a surrogate is no UTF-8
      {"日本語", "Name=日本語\n"},
  };
  for (const auto& [name, line] : cases) {
    const std::string text = desktopEntryText(DesktopApp{name, "/opt/Lumafen.app/Contents/MacOS/Lumafen", ""});
    EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
  }
}

TEST(DesktopEntryTest, SystemEntryOnlyForTheSystemWideApplicationsFolder) {
  test::ScopedEnvironment home("HOME", "/home/u");
  {
    test::ScopedEnvironment data("XDG_DATA_HOME", "");
    EXPECT_EQ(desktopEntryPath("/Applications"), "/usr/local/share/applications/lumafen.desktop");
    EXPECT_EQ(desktopEntryPath("/Applications/"), "/usr/local/share/applications/lumafen.desktop");
    EXPECT_EQ(desktopEntryPath("/home/u/Applications"), "/home/u/.local/share/applications/lumafen.desktop");
    // A last component called Applications is not enough; the folder must be /Applications itself.
    EXPECT_EQ(desktopEntryPath("/opt/Applications"), "/home/u/.local/share/applications/lumafen.desktop");
  }
  test::ScopedEnvironment data("XDG_DATA_HOME", "/data/u");
  EXPECT_EQ(desktopEntryPath("/opt/apps"), "/data/u/applications/lumafen.desktop");
  test::ScopedEnvironment relative("XDG_DATA_HOME", "relative/data");  // not absolute: not taken
  EXPECT_EQ(desktopEntryPath("/opt/apps"), "/home/u/.local/share/applications/lumafen.desktop");
}

}  // namespace
}  // namespace lumafen
