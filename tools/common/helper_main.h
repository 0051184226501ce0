#pragma once
// The one entry of the installer's helper programs: what every helper does before
// and after its own work, so that all of them start, read their options and end
// the same way.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

/// A helper's command line: the letters of the option words that come first
/// ("-x -k", "-xk", "-dr"), and every word after them.
struct CommandLine {
  std::string flags;
  std::vector<std::string> operands;
  bool has(char flag) const { return flags.find(flag) != std::string::npos; }
};

/// The command line in `argv`, with option letters drawn from `known`; false when
/// another letter is given.
bool readCommandLine(int argc, char** argv, std::string_view known, CommandLine& line);

/// Runs the helper `name`: ties its life to its parent (`endWithParent`), reads
/// its command line, and calls `work`, which returns false when the operands do
/// not fit. Gives the exit status: 0 when `work` succeeded; 1 after one line on
/// standard error otherwise — `usage` for a wrong command line, "NAME: " and the
/// error's text (line breaks as spaces) when `work` raised.
int runHelper(const char* name, std::string_view known, const char* usage, int argc, char** argv,
              const std::function<bool(const CommandLine&)>& work);

}  // namespace helper
