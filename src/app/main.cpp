// The installer's entry: fixes the settings, answers --help and --version, then runs
// headless or starts the window.

#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/usage.h"
#include "app/window_start.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/admin_files.h"
#include "platform/process.h"
#include "platform/leftovers.h"
#include "core/failure.h"
#include "fetch/mirror.h"
#include "install/hold.h"
#include "platform/termination.h"
#include "store/trusted_keys.h"

extern char** environ;

int main(int argc, char** argv) {
  try {
    lumafen::startTranslations(lumafen::platform::localeFolder());
  } catch (const lumafen::PlatformError&) {
    // Without its own path the installer cannot find its catalogues: English.
  }
  lumafen::Settings settings = lumafen::settingsFrom(environ);
  lumafen::startWith(lumafen::readCommandLine({argv, argv + argc}));
  try {
    lumafen::TrustedKeys trusted = lumafen::loadTrustedKeys();
    for (const auto& note : trusted.notes) std::fprintf(stderr, "%s\n", note.c_str());
    settings.trustedKeys = std::move(trusted.keys);
    settings.keysRefusal = std::move(trusted.refusal);
  } catch (const lumafen::Failure& failure) {
    // A build whose own keys are unreadable must not fall back to trusting any release.
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  // The command line's mirror wins over the administrators' setting.
  if (const auto& mirror = lumafen::commandLine().mirror) {
    settings.mirror = mirror;
  } else {
    lumafen::MirrorSetting set = lumafen::mirrorSettingIn(lumafen::platform::adminFolder());
    for (const auto& note : set.notes) std::fprintf(stderr, "%s\n", note.c_str());
    if (set.url) {
      settings.mirror = std::move(set.url);
      settings.mirrorSetIn = std::move(set.file);
    }
  }
  settings.allowDowngrade = lumafen::commandLine().allowDowngrade;
  // So does the command line's hold.
  if (const auto& hold = lumafen::commandLine().holdAt) {
    settings.holdAt = hold;
  } else {
    lumafen::HoldSetting set = lumafen::holdSettingIn(lumafen::platform::adminFolder());
    for (const auto& note : set.notes) std::fprintf(stderr, "%s\n", note.c_str());
    if (set.version) {
      settings.holdAt = std::move(set.version);
      settings.holdSetIn = std::move(set.file);
    }
  }
  lumafen::startWith(std::move(settings));
  if (const auto query = lumafen::commandLine().query; query != lumafen::Query::none) return lumafen::answer(query);
  const bool headless = lumafen::commandLine().headless;
  // A reader of standard output or error that has gone makes a write fail, which
  // the run reports, instead of ending the process.
  lumafen::platform::ignoreBrokenPipes();
  // Before any other thread exists, so that every thread inherits the blocked signals.
  lumafen::platform::endOnTerminationSignals(headless ? lumafen::stopHeadlessRun : lumafen::platform::endRunEarly);
  if (headless) std::exit(lumafen::runHeadless());
  lumafen::noteIgnoredArguments();
  return lumafen::runWindow(argc, argv);
}
