#pragma once
// Running a program for a test: no shell, standard input from /dev/null, its
// standard output and error captured, its end awaited.

#include <filesystem>
#include <string>
#include <vector>

namespace lumafen::test {

struct ProgramResult {
  /// The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  /// Everything it wrote to standard output.
  std::string out;
  /// Everything it wrote to standard error.
  std::string err;
};

/// Runs `program` (a path, or a bare name looked up in PATH) with `args`, in the
/// test's environment plus `extraEnv` ("NAME=value", replacing a variable of that
/// name), in `workingFolder` when given, and waits for its end.
/// Raises std::runtime_error when it cannot be started.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {},
                         const std::filesystem::path& workingFolder = {});

}  // namespace lumafen::test
