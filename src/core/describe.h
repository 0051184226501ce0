#pragma once
// Turns any error into the text the user sees.

#include <exception>
#include <string>

namespace lumafen {

/// A `Failure`'s message unchanged; for any other error its own description.
/// Never empty: an error that carries no text at all reads as an unexpected error.
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);

}  // namespace lumafen
