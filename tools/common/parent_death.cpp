#include "parent_death.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

namespace helper {
namespace {

// The parent the caller named, or 0 when it named none or nothing usable. A caller
// that is the first process of its namespace (a container's entry point) names 1.
pid_t expectedParent() {
  if (const char* text = std::getenv(kParentVariable)) {
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && pid >= 1) return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace

bool endWithParent(const char* name) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::cerr << name << ": can't follow the life of the program that started it: "
              << std::system_category().message(errno) << "\n";
    return false;
  }
  // From here on the signal covers a death; one before shows as a new parent.
  const pid_t expected = expectedParent();
  const pid_t parent = ::getppid();
  // A named parent must be the parent still; without a name, adoption by init is
  // the sign. A named parent 1 cannot die before us: its namespace ends with it.
  const bool gone = expected == 0 ? parent == 1 : parent != expected;
  if (gone) {
    std::cerr << name << ": the program that started it has ended (pid "
              << (expected == 0 ? std::string("unknown") : std::to_string(expected))
              << "), so there is no one to work for\n";
    return false;
  }
  return true;
}

}  // namespace helper
