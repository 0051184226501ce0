// bench_sha256: prints the SHA-256 of each file named, computed by the installer's
// own checksum routine, in sha256sum's format, so that the benchmarks can time it
// beside the standard tools.

#include <cstdio>
#include <exception>

#include "fetch/sha256.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sha256 FILE...\n");
    return 1;
  }
  try {
    for (int i = 1; i < argc; ++i) std::printf("%s  %s\n", lumafen::sha256(argv[i]).c_str(), argv[i]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_sha256: %s\n", error.what());
    return 1;
  }
}
