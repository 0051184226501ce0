#pragma once
// The processor family, named the way the store expects it.

#include <string>

namespace lumafen {

/// "arm64" when the running machine has an arm64 processor, else "x64" (a failed
/// query included). Asked anew on every call; safe from any thread.
std::string chip();

/// The decision behind `chip`, for a machine name as the system reports it
/// (absent when the query failed).
std::string chipFor(const std::string* machine);

}  // namespace lumafen
