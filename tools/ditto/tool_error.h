#pragma once
// ditto's errors are the helpers' shared ToolError: a readable sentence saying
// what failed, on which path, and why.

#include "helper_error.h"

namespace ditto {

using helper::systemError;
using helper::ToolError;

}  // namespace ditto
