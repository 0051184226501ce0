#pragma once
// The installer's answers to --help and --version.

#include <cstddef>
#include <string>

#include "app/command_line.h"

namespace lumafen {

/// Every option's entry of the usage text, in the table's order.
std::string optionList();

/// The usage text: both modes, the options, LUMAFEN_STORE_URL, the result line and
/// the exit statuses, the signingLine and where trusted keys come from.
std::string usageText();

/// Whether releases must be signed, and by how many keys, as one line.
std::string signingLine(std::size_t trustedKeys);

/// "lumafen-setup " + the build's version, with a line feed, then the signingLine.
std::string versionLine();

/// Writes the answer to `query` (help or version) to standard output and gives the
/// exit status: 0, or 1 when standard output could not take it.
int answer(Query query);

}  // namespace lumafen
