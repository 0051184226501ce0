#include "app/usage.h"

#include <cstdio>

#include "core/settings.h"
#include "core/text.h"
#include "build_config.h"
#include "fetch/mirror.h"
#include "install/hold.h"
#include "platform/admin_files.h"

namespace lumafen {

namespace {
/// The signingLine of this run, or the sentence that refuses every release.
std::string trustLine() {
  const Settings& current = settings();
  return current.keysRefusal.empty() ? signingLine(current.trustedKeys.size()) : current.keysRefusal + "\n";
}
}  // namespace

std::string optionList() {
  std::string list;
  for (const Option& option : options()) list += text(option.help);
  return list;
}

std::string usageText() {
  return text("usage: lumafen-setup [--mirror URL] [--allow-downgrade]  install in a window\n"
              "       lumafen-setup --headless [--dest DIR] [--mirror URL] [--progress] [--check]\n"
              "                     [--if-needed] [--json] [--allow-downgrade]\n"
              "                     [--hold-at VERSION] [--log=journal] [--metrics-file PATH]\n"
              "       lumafen-setup --help | --version\n") +
         "\n" + text("Installs the current release of Lumafen from the Lumafen Store.\n") + "\n" +
         optionList() +
         "\n" +
         // TRANSLATORS: %s is the built-in address of the store.
         fill(text("Environment:\n"
                   "  LUMAFEN_STORE_URL   the store's address instead of %s\n"),
              {kDefaultStoreBase}) +
         // TRANSLATORS: LUMAFEN_MAX_ARCHIVE_SIZE and 8G are written as they are; %s is the default, such as 4G.
         fill(text("  LUMAFEN_MAX_ARCHIVE_SIZE\n"
                   "                      the largest archive downloaded, such as 8G (default %s)\n"),
              {std::to_string(kDefaultMaxArchiveBytes >> 30) + "G"}) +
         "\n" +
         // TRANSLATORS: the first word of each line (ok, failed:, current, newer_installed,
         // update_available, not_installed) is printed as it is, and ARCH names the field as
         // the JSON report and the manual page do: keep them.
         text("Result line of a headless run, on standard output, and exit status:\n"
              "  ok VERSION ARCH PATH        0   the app is installed at PATH\n"
              "  failed: REASON              1   nothing was installed\n"
              "With --check:\n"
              "  current VERSION ARCH PATH                           0   up to date\n"
              "  newer_installed INSTALLED VERSION ARCH PATH         0   a newer version is installed\n"
              "  update_available INSTALLED VERSION ARCH PATH        2   another version is installed\n"
              "  not_installed VERSION ARCH PATH                     2   no app at PATH\n"
              "  failed: REASON                                      1\n") +
         // TRANSLATORS: "ok", "held", VERSION, ARCH and PATH are printed as they are: keep them.
         text("A hold leaves the copy as it is and downloads nothing: the ok line and a note\n"
              "(0); with --check: held VERSION ARCH PATH (0), VERSION the one held at.\n"
              "With --if-needed an open app defers the update: the ok line, a note and 75.\n") +
         text("Arguments that are not used are ignored, each with a note on standard error.\n"
              "The window mode exits with 1 when it cannot be shown.\n") +
         "\n" + trustLine() +
         fill(text("Trusted keys: built into the installer, and in %s\n"), {platform::trustedKeysFolder()}) +
         fill(text("Mirror: --mirror URL, else the one address in %s\n"),
              {platform::adminFolder() + "/" + kMirrorFileName}) +
         fill(text("Hold: --hold-at VERSION, else the one version in %s\n"),
              {platform::adminFolder() + "/" + kHoldFileName});
}

// Words the count it is given and checks no signature itself. Zero and one have sentences without
// a number; 3 passes both tests and reads "one of 3 trusted keys".
std::string signingLine(std::size_t trustedKeys) {
  if (trustedKeys == 0) return text("Releases need no signature: no key is trusted.\n");
  if (trustedKeys == 1) return text("Releases must be signed by the one trusted key.\n");
  // The count is used twice, as a number to choose the plural form and as text for %s. Although 1
  // has already returned, the singular form still matters: some languages use it for numbers such
  // as 21.
  return fill(textN("Releases must be signed by one of %s trusted key.\n",
                    "Releases must be signed by one of %s trusted keys.\n", trustedKeys),
              {std::to_string(trustedKeys)});
}

std::string versionLine() {
  return std::string("lumafen-setup ") + build::kVersion + "\n" + trustLine();
}

int answer(Query query) {
  // This local hides the function text() for the rest of the body. A query other than version gets
  // the usage text.
  const std::string text = query == Query::version ? versionLine() : usageText();
  // Written by length and not as a format string, so a percent sign in the text comes out
  // unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a full disk may show up only at the flush. The error flag is tested as
  // well, because a write that failed earlier can be followed by a flush that succeeds. Either one
  // gives 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace lumafen
