#pragma once
// Where the built helpers are, and checks shared by their tests.

#include <string>
#include <vector>

#include "support/run_program.h"

namespace lumafen::test {

/// The built helper program `name` ("ditto", "xattr").
std::string helperProgram(const std::string& name);

/// Checks that the result is a failure with status 1 and exactly one line on
/// standard error that starts with "NAME: " and contains `fragment`.
/// Failing checks print the result.
void expectOneLineFailure(const ProgramResult& result, const std::string& name,
                          const std::string& fragment = "");

/// Checks that each of `uses` (argument lists) makes helper `name` fail with
/// status 1 and its one-line usage text on standard error.
void expectUsageFailures(const std::string& name, const std::vector<std::vector<std::string>>& uses);

/// The arguments that run `program` with `args` as the unprivileged user 65534.
std::vector<std::string> asNobody(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumafen::test
