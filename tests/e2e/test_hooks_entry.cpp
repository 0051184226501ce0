// The tests' own build of the installer: the installer's entry and libraries with
// this one object more, which, before the entry runs, lets $LUMAFEN_TEST_TRUSTED_KEYS_DIR
// and $LUMAFEN_TEST_SETTINGS_DIR replace the administrators' folders. It is built
// into bin/ beside the installer and never installed.

#include "platform/admin_files.h"

namespace {

struct HonourTestFolders {
  HonourTestFolders() { lumafen::platform::honourTestFolders(); }
} honoured;

}  // namespace
