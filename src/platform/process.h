#pragma once
// Processes: starting tools and apps, and looking at what runs.

#include <string>
#include <vector>

namespace lumafen::platform {

/// Starts the program at `path` directly (no shell) with `arguments` (without the
/// program's own name), inheriting working folder, standard streams and
/// environment (plus LUMAFEN_HELPER_PARENT, this process's id, by which a helper
/// tool ends when the installer has died), and waits for its end however long that
/// takes, on the calling thread. Gives its exit status, or the signal number when a
/// signal ended it. Raises `PlatformError` when it
/// cannot be started (nothing ran then).
int runAndWait(const std::string& path, const std::vector<std::string>& arguments);

/// The same, with the tool's standard error read through a pipe: every line it
/// writes there goes on to the installer's standard error as it comes, except the
/// last one (at most 4096 bytes of it kept). When the tool ends with a status other
/// than 0, that line is put in `lastErrorLine` instead of being passed on; after a
/// success it is passed on too and `lastErrorLine` is left empty.
int runAndWait(const std::string& path, const std::vector<std::string>& arguments, std::string& lastErrorLine);

/// Ends the tools that `runAndWait` is waiting for right now (SIGTERM) and returns
/// once they have ended, so that nothing writes into folders about to be removed.
/// Safe from any thread.
void endRunningTools();

/// Starts the program at `path` detached: a session of its own, standard streams
/// on /dev/null, never waited for by the caller. Raises `PlatformError` when it
/// cannot be started.
void startDetached(const std::string& path);

/// The absolute path of the running program (/proc/self/exe).
std::string executablePath();

/// The path of the helper program `name` ("ditto", "xattr"): in the helpers'
/// folder, which lies at a path fixed at configure time relative to the
/// installer's own executable (../libexec/lumafen-setup by default), in the build
/// tree and when installed.
std::string helperPath(const std::string& name);

/// The path of the private shared library `name` (the window module): in the
/// installer's library folder, at a path fixed at configure time relative to its
/// own executable (../lib/lumafen-setup by default, ../lib/<multiarch
/// triplet>/lumafen-setup in the Debian package).
std::string libraryPath(const std::string& name);

/// The folder of the message catalogues: at a path fixed at configure time relative
/// to the installer's executable (../share/locale by default), in the build tree and
/// when installed.
std::string localeFolder();

/// Whether `path` is a regular file (after links) that this process may run.
bool isRunnable(const std::string& path);

/// The bundle locations of the running apps: for every process whose executable
/// lies under "<something>.app/Contents/MacOS/", that ".app" folder. Processes that
/// cannot be read are passed over. A snapshot; order unspecified.
std::vector<std::string> runningBundles();

/// The ".app" folder that holds `executable` in its "Contents/MacOS/", or "" when
/// the path is not inside a bundle.
std::string bundleOfExecutable(const std::string& executable);

}  // namespace lumafen::platform
