/*
 * Finds the built helper programs for tests and checks how they fail: with status 1 and a single
 * line on standard error. The checks are EXPECT ones, so one mismatch doesn't hide the next.
 */
#include "helper_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumafen::test {

std::string helperProgram(const std::string& name) {
  return LUMAFEN_HELPER_DIR "/" + name;
}

void expectOneLineFailure(const ProgramResult& result, const std::string& name,
                          const std::string& fragment) {
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.err.starts_with(name + ": ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  // Since the text also ends with a newline, a count of one means that nothing follows the first
  // line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(fragment), std::string::npos)
      << "expected \"" << fragment << "\" in: " << result.err;
}

void expectUsageFailures(const std::string& name,
                         const std::vector<std::vector<std::string>>& uses) {
  for (const auto& args : uses) {
    ProgramResult result = runProgram(helperProgram(name), args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("usage: " + name)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

std::vector<std::string> asNobody(const std::string& program, const std::vector<std::string>& args) {
  // The options must come before the program, because whatever follows its name is passed to it.
  // The launcher that takes them isn't in the list.
  std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace lumafen::test
