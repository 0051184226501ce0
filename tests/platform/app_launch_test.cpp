// Opening an installed app: starting its program detached.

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

TEST(AppLaunchTest, OpenStartsTheBundlesProgramDetached) {
  test::TempFolder folder;
  const fs::path mark = folder / "launched";
  const fs::path program = folder / "Lumafen.app/Contents/MacOS/Lumafen";
  test::writeFile(program, "#!/bin/sh\necho started > '" + mark.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  openApplication(program.string());
  // The shell creates the mark before it writes into it: wait for the text itself.
  std::string text;
  for (int i = 0; i < 1000 && text != "started\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(mark)) text = test::readFile(mark);
  }
  EXPECT_EQ(text, "started\n");
}

TEST(AppLaunchTest, OpenRaisesWhenTheProgramCannotStart) {
  test::TempFolder folder;
  fs::create_directories(folder / "Lumafen.app/Contents/MacOS/Lumafen");
  test::writeFile(folder / "NotRunnable.app/Contents/MacOS/NotRunnable", "no program\n");
  for (const char* bundle : {"Lumafen.app/Contents/MacOS/Lumafen", "NotRunnable.app/Contents/MacOS/NotRunnable",
                             "Absent.app/Contents/MacOS/Absent"}) {
    try {
      openApplication((folder / bundle).string());
      ADD_FAILURE() << bundle << " was opened";
    } catch (const PlatformError& error) {
      EXPECT_NE(std::string(error.what()).find(bundle), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace lumafen::platform
