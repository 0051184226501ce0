#pragma once
// Text from outside made safe to print inside one line of a terminal or a log.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumafen {

/// The most bytes each field of the result line (and its kin) shows, escapes included; a longer
/// field is cut at a character and ends with "…". A path the system accepts
/// (4,095 bytes) stays whole, so the line is at most 16.5 KiB.
inline constexpr std::size_t kVersionShown = 128;
inline constexpr std::size_t kReasonShown = 4096;
inline constexpr std::size_t kPathShown = 16384;

/// `text` made safe to print inside one line: every character that can break a
/// line or reorder it on screen — C0 controls, DEL, C1 controls, U+2028, U+2029,
/// the bidirectional controls U+061C, U+200E, U+200F, U+202A–U+202E and
/// U+2066–U+2069 — and every byte that is not part of valid UTF-8 is written as
/// an escape: "\n", "\r", "\t", else "\xHH" for each of its bytes. Everything else
/// stays as it is. At most `limit` bytes, cut as above. Text from outside goes
/// through this before it reaches the result line or a note.
std::string escapeControls(std::string_view text, std::size_t limit = std::string_view::npos);

/// The same, and every white-space character (space, U+00A0, U+2000–U+200A, …)
/// escaped as well, so that `text` stays one field of a line split at spaces,
/// and each backslash ("\x5C"), so that the field reads back to one text.
std::string escapeWord(std::string_view text, std::size_t limit = std::string_view::npos);

/// The length of the valid UTF-8 sequence at the start of `text` (not empty); 0
/// when it is not one (overlong forms and surrogates are not).
std::size_t utf8SequenceLength(std::string_view text);

/// `text` as a JSON string, quotes included: '"', '\\' and control characters
/// escaped as JSON writes them, valid UTF-8 kept as it is, and each byte that is
/// not part of valid UTF-8 written as "\udcXX" (U+DC80 + the byte: the lone low
/// surrogates that Python's "surrogateescape" reads back into that byte), so that
/// a path is reported byte for byte.
std::string jsonString(std::string_view text);

/// "lumafen-setup: " + `text` (control characters escaped) and a line feed: the
/// installer's notes on standard error, in both the headless and the window run.
std::string noteLine(std::string_view text);

}  // namespace lumafen
