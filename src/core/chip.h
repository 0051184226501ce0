#pragma once
// The processor family, named the way the store expects it.

#include <string>

namespace lumafen {

/// "arm64" for a machine name ("uname -m") of an arm64 processor, else "x64" (also
/// when `machine` is absent because the query failed).
std::string chipFor(const std::string* machine);

}  // namespace lumafen
