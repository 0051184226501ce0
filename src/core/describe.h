#pragma once
// Turns any error into the text the user sees.

#include <cstddef>
#include <exception>
#include <string>

namespace lumafen {

/// A `Failure`'s message unchanged; for any other error its own description.
/// Never empty: an error that carries no text at all reads as an unexpected error.
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);

/// `text` on one line (line breaks become spaces) of at most `limit` bytes: a
/// longer text is cut, never inside a UTF-8 character, and ends in "…".
std::string oneLine(std::string text, std::size_t limit);

/// The most a reason may take, in bytes; a longer one is cut and ends in "…".
inline constexpr std::size_t kReasonLimit = 300;

/// The reason a `Failure` carries besides its message, as one line of at most
/// `kReasonLimit` bytes (line breaks become spaces, a cut never splits a UTF-8
/// character); "" for any other error or when there is none.
std::string reasonOf(std::exception_ptr error);

}  // namespace lumafen
