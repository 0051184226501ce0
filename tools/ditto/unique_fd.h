#pragma once
// ditto's owned file descriptors are the helpers' shared holder.

#include "helper_fd.h"

namespace ditto {

using helper::UniqueFd;

}  // namespace ditto
