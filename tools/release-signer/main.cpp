// release-signer: the maker's tool for signed releases. Makes a key pair, writes
// the entry manifest of a release's archive, signs a release's archive and its
// manifest (printing the asset's "signature" member) and checks a signature the
// way the installer does. Part of the development tools; never shipped with the
// installer.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_manifest.h"
#include "core/failure.h"
#include "fetch/sha256.h"
#include "signing_key.h"
#include "store/signature_check.h"
#include "store/trusted_keys.h"

namespace lumafen::release {
namespace {

constexpr const char* kUsage =
    "usage: release-signer keygen PRIVATE-KEY-FILE\n"
    "       release-signer public-key PRIVATE-KEY-FILE\n"
    "       release-signer manifest ARCHIVE\n"
    "       release-signer sign --key PRIVATE-KEY-FILE --version TEXT --arch x64|arm64 [--manifest FILE] ARCHIVE\n"
    "       release-signer verify --keys KEYS-FILE --version TEXT --arch x64|arm64 --signature BASE64\n"
    "                             [--manifest FILE] ARCHIVE\n"
    "keygen writes a new private key (mode 0600, never over an existing file) and prints\n"
    "its public key, the line to add to a trusted-keys file. manifest prints the entry\n"
    "manifest of a final archive, to publish beside it. sign prints the asset's\n"
    "\"signature\" member: with --manifest, of the message that covers that manifest\n"
    "too (v2). verify exits with 0 when a key of KEYS-FILE made the signature.\n";

// A mistake in the command line, kept apart from failures of the work itself: main() answers it
// with the usage text and exit code 2 instead of 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// "--name value" pairs followed by exactly one operand.
struct Command {
  // Keyed by the option's full word, dashes included, as in "--key".
  std::map<std::string, std::string> options;
  std::string operand;

  // The reference points into the map, so it is valid only while this Command lives.
  const std::string& option(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) throw UsageError(name + " is missing.");
    return found->second;
  }
};

/// The options of `names` must all be given, those of `optional` may be.
Command parse(const std::vector<std::string>& arguments, const std::vector<std::string>& names,
              const std::vector<std::string>& optional = {}) {
  Command command;
  // Options and operand may come in any order: "--key k.pem a.zip" and "a.zip --key k.pem" both
  // give the option "--key" with "k.pem" and the operand "a.zip".
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (std::find(names.begin(), names.end(), word) != names.end() ||
        std::find(optional.begin(), optional.end(), word) != optional.end()) {
      if (i + 1 == arguments.size()) throw UsageError(word + " needs a value.");
      // The next word is the value even when it starts with dashes, and the increment keeps the
      // loop from reading it again. A repeated option keeps its last value.
      command.options[word] = arguments[++i];
    } else if (word.starts_with("--") || !command.operand.empty()) {
      // Reached by an unknown option or a second operand. A file whose name starts with "--" has
      // to be written with a folder, as in "./--name".
      throw UsageError("Unexpected \"" + word + "\".");
    } else {
      command.operand = word;
    }
  }
  if (command.operand.empty()) throw UsageError("Name the file to work on.");
  // Called only for the UsageError it raises when a required option is absent.
  for (const auto& name : names) command.option(name);
  return command;
}

// Shared by sign and verify, so equal arguments and file contents describe the same release on
// both sides. The files are hashed here, on each call, and a release signed with a manifest needs
// that manifest for verification too.
SignedRelease releaseOf(const Command& command) {
  const std::string& arch = command.option("--arch");
  if (arch != "x64" && arch != "arm64") throw UsageError("--arch is x64 or arm64, not \"" + arch + "\".");
  SignedRelease release{.version = command.option("--version"), .arch = arch, .sha256 = sha256(command.operand)};
  if (command.options.contains("--manifest")) release.manifestSha256 = sha256(command.option("--manifest"));
  return release;
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string, not an error.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int verify(const Command& command) {
  const auto keys = keysFromText(fileText(command.option("--keys")));
  // A list that cannot be parsed and one without keys both end here as an error, before the
  // archive is hashed, so neither is reported as a refused signature.
  if (!keys || keys->empty()) throw std::runtime_error(command.option("--keys") + " holds no readable key list.");
  // Only a Failure counts as a refusal. A UsageError from releaseOf(), for instance for an unknown
  // arch, passes through to main() and exits with 2.
  try {
    checkSignature(releaseOf(command), command.option("--signature"), *keys);
  } catch (const Failure& refused) {
    std::cout << "refused: " << refused.message << "\n";
    return 1;
  }
  std::cout << "good: signed by a key of " << command.option("--keys") << "\n";
  return 0;
}

// Returns the process's exit code. Only verify chooses its own; the other commands return 0 or
// raise.
int run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError("Name a command.");
  const std::string& verb = arguments.front();
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (verb == "keygen") {
    const SigningKey key = SigningKey::generate();
    // Saved before the public key is printed, so a failed save never leaves a public key on the
    // output without its private half on disk.
    key.save(parse(rest, {}).operand);
    std::cout << key.publicKeyText() << "\n";
  } else if (verb == "public-key") {
    std::cout << SigningKey::load(parse(rest, {}).operand).publicKeyText() << "\n";
  } else if (verb == "sign") {
    const Command command = parse(rest, {"--key", "--version", "--arch"}, {"--manifest"});
    const SignedRelease release = releaseOf(command);
    std::cout << signatureMember(SigningKey::load(command.option("--key")).sign(release)) << "\n";
  } else if (verb == "verify") {
    return verify(parse(rest, {"--keys", "--version", "--arch", "--signature"}, {"--manifest"}));
  } else if (verb == "manifest") {
    // The manifest already ends in a newline, so none is added: output sent to a file holds
    // exactly the bytes that archiveManifest() returned, and sign --manifest hashes that file byte
    // for byte.
    std::cout << archiveManifest(parse(rest, {}).operand);
  } else {
    throw UsageError("Unknown command \"" + verb + "\".");
  }
  return 0;
}

}  // namespace
}  // namespace lumafen::release

int main(int argc, char** argv) {
  using namespace lumafen::release;
  // UsageError is itself a std::exception, so its handler must come first or the usage text and
  // exit code 2 would never be reached.
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "release-signer: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "release-signer: " << error.what() << "\n";
    return 1;
  }
}
