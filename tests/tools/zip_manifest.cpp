#include "zip_manifest.h"

#include <stdexcept>

#include "support/run_program.h"

namespace lumafen::test {

Manifest manifestOfZip(const std::filesystem::path& archive) {
  const ProgramResult made = runProgram(LUMAFEN_BUILD_DIR "/bin/release-signer", {"manifest", archive.string()});
  if (made.status != 0) throw std::runtime_error("release-signer could not make the manifest: " + made.err);
  return readManifest(made.out);
}

}  // namespace lumafen::test
