#include "install/install.h"

#include "app/settings.h"
#include "core/chip.h"
#include "core/failure.h"
#include "fetch/download.h"
#include "fetch/sha256.h"
#include "install/destination.h"
#include "install/run_tool.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "store/latest_release.h"

namespace lumafen {

namespace {

// Removes the workspace with everything in it when the install leaves, however it
// leaves; a failed removal changes nothing in the result.
class Workspace {
 public:
  explicit Workspace(std::string path) : path_(std::move(path)) { platform::createFolders(path_); }
  ~Workspace() {
    try {
      platform::removeAll(path_);
    } catch (...) {
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

Installed install(const std::string& into, const StepCallback& step) {
  step(Step{Step::asking});
  Release release = latestRelease(chip());

  const std::string bundle = into + "/" + settings().appName;
  checkNotRunning(bundle);

  Workspace workspace(platform::temporaryFolder() + "/lumafen-install-" + platform::randomUuid());
  const std::string archive = workspace / "lumafen.zip";
  step(Step::downloadingAt(0));
  download(release.url, archive, [&step](double fraction) { step(Step::downloadingAt(fraction)); });

  step(Step{Step::checking});
  if (sha256(archive) != release.sha256)
    throw Failure("The download doesn't match the Store's checksum. Try again.");

  step(Step{Step::installing});
  const std::string ditto = helperPath("ditto");
  const std::string unpacked = workspace / "unpacked";
  run(ditto, {"-x", "-k", archive, unpacked});
  const std::string unpackedApp = unpacked + "/" + settings().appName;
  if (!platform::exists(unpackedApp + "/Contents/MacOS"))
    throw Failure("The download has no Lumafen app inside. Try again.");

  platform::createFolders(into);
  if (platform::exists(bundle)) platform::removeAll(bundle);
  run(ditto, {unpackedApp, bundle});
  try {
    run(helperPath("xattr"), {"-dr", "com.apple.quarantine", bundle});
  } catch (...) {
    // The mark only matters to the system's gatekeeper; a failure here never fails the install.
  }
  return Installed{std::move(release), bundle};
}

}  // namespace lumafen
