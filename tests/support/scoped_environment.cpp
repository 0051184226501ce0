/*
 * Remembers whether the variable was set, not just its value, so that one set to an empty string
 * is not unset afterwards.
 */
#include "support/scoped_environment.h"

#include <cstdlib>
#include <utility>

namespace lumafen::test {

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // Copied, since the setenv below may invalidate the pointer.
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace lumafen::test
