// Opening an installed bundle: which program it names, and starting it.

#include "platform/app_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/failure.h"
#include "support/temp_folder.h"

namespace lumafen::platform {
namespace {

namespace fs = std::filesystem;

// The dictionary goes in as raw XML, so each case writes its own entities, and can leave a tag
// open on purpose.
std::string plist(const std::string& dictionary) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictionary +
         "</dict>\n</plist>\n";
}

TEST(AppLaunchTest, PlistStringFindsTheKeysStringValue) {
  const std::pair<std::string, std::string> cases[] = {
      {plist("<key>CFBundleExecutable</key>\n<string>Lumafen</string>\n"), "Lumafen"},
      {plist("<key>CFBundleName</key><string>Other</string><key>CFBundleExecutable</key>"
             "  <!-- the program -->\n\t<string> Lumafen Beta\n</string>"),
       "Lumafen Beta"},
      {plist("<key>CFBundleExecutable</key><string>Lu&amp;mafen&#33;&lt;</string>"), "Lu&mafen!<"},
      {plist("<key>CFBundleExecutable</key><string/>"), ""},
      {plist("<key>CFBundleExecutable</key><true/>"), ""},
      {plist("<key>CFBundleName</key><string>Lumafen</string>"), ""},
      {plist("<key>CFBundleExecutable</key><string>Lumafen"), ""},
      {"bplist00\x01\x02", ""},
  };
  // White space around the value is trimmed, a comment between key and value is skipped, and
  // entities are decoded, &#33; becoming an exclamation mark. An empty, non-string, absent or
  // unclosed value, or a binary plist, gives an empty string and no exception.
  for (const auto& [text, expected] : cases) EXPECT_EQ(plistString(text, "CFBundleExecutable"), expected) << text;
}

TEST(AppLaunchTest, ExecutableComesFromInfoPlistElseFromTheBundleName) {
  test::TempFolder folder;
  const std::string named = (folder / "Named.app").string();
  test::writeFile(folder / "Named.app/Contents/Info.plist",
                  plist("<key>CFBundleExecutable</key><string>RealProgram</string>"));
  const std::string bare = (folder / "Bare.app").string();
  // There is no Info.plist here, so the program name has to come from the folder name without
  // .app.
  fs::create_directories(folder / "Bare.app/Contents/MacOS");
  // A name that would lead out of Contents/MacOS is no program name.
  const std::string escaping = (folder / "Escape.app").string();
  test::writeFile(folder / "Escape.app/Contents/Info.plist",
                  plist("<key>CFBundleExecutable</key><string>../../../../bin/sh</string>"));

  EXPECT_EQ(applicationExecutable(named), named + "/Contents/MacOS/RealProgram");
  // A trailing slash must neither empty the bundle's name nor double the slash in the result.
  EXPECT_EQ(applicationExecutable(named + "/"), named + "/Contents/MacOS/RealProgram");
  EXPECT_EQ(applicationExecutable(bare), bare + "/Contents/MacOS/Bare");
  EXPECT_EQ(applicationExecutable(escaping), escaping + "/Contents/MacOS/Escape");
  // This folder is never created: the answer is worked out from the path, and a name without .app
  // is used whole.
  EXPECT_EQ(applicationExecutable((folder / "NoSuffix").string()), (folder / "NoSuffix/Contents/MacOS/NoSuffix").string());
}

TEST(AppLaunchTest, OpenStartsTheBundlesProgramDetached) {
  test::TempFolder folder;
  const fs::path mark = folder / "launched";
  const fs::path program = folder / "Lumafen.app/Contents/MacOS/Lumafen";
  test::writeFile(program, "#!/bin/sh\necho started > '" + mark.string() + "'\n");
  // The script can only be started directly if it has execute permission.
  fs::permissions(program, fs::perms::owner_all);

  // The program runs detached and its end is not reported here, so the file it writes is the only
  // sign that it ran.
  openApplication((folder / "Lumafen.app").string());
  // The shell creates the mark before it writes into it: wait for the text itself.
  std::string text;
  // Up to 1000 * 20 ms = 20 s, leaving as soon as the text is complete.
  for (int i = 0; i < 1000 && text != "started\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(mark)) text = test::readFile(mark);
  }
  EXPECT_EQ(text, "started\n");
}

TEST(AppLaunchTest, OpenRaisesWhenTheProgramCannotStart) {
  test::TempFolder folder;
  fs::create_directories(folder / "Lumafen.app/Contents/MacOS");
  test::writeFile(folder / "NotRunnable.app/Contents/MacOS/NotRunnable", "no program\n");
  // Three ways to fail: a bundle without its program, a program file that is plain text with no #!
  // line and is given no execute permission here, and no bundle at all.
  for (const char* bundle : {"Lumafen.app", "NotRunnable.app", "Absent.app"}) {
    try {
      openApplication((folder / bundle).string());
      ADD_FAILURE() << bundle << " was opened";
    } catch (const PlatformError& error) {
      // The message has to name the bundle, so that the user can tell what failed to open.
      EXPECT_NE(std::string(error.what()).find(bundle), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace lumafen::platform
