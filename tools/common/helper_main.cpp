/*
 * Turns main()'s arguments into flags and operands and runs a helper's work on them, so that
 * success, wrong usage and raised errors become exit status 0 or 1.
 */
#include "helper_main.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "parent_death.h"

namespace helper {

bool readCommandLine(int argc, char** argv, std::string_view known, CommandLine& line) {
  bool allKnown = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is an operand, and so is every word after the first operand: "-x a -k" gives
    // flags "x" and operands "a" and "-k".
    if (arg.size() > 1 && arg[0] == '-' && line.operands.empty()) {
      for (char c : arg.substr(1)) {
        if (known.find(c) == std::string_view::npos) allKnown = false;
        line.flags += c;
      }
    } else {
      line.operands.push_back(std::move(arg));
    }
  }
  return allKnown;
}

int runHelper(const char* name, std::string_view known, const char* usage, int argc, char** argv,
              const std::function<bool(const CommandLine&)>& work) {
  if (!endWithParent(name)) return 1;
  CommandLine line;
  try {
    // An unknown letter stops the && here, so work never starts.
    if (readCommandLine(argc, argv, known, line) && work(line)) return 0;
    std::cerr << usage << "\n";
    return 1;
  } catch (const std::exception& error) {
    // One line whatever the message holds: callers read the first line only.
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << name << ": " << message << "\n";
    return 1;
  }
}

}  // namespace helper
