#include "core/escape.h"

namespace lumafen {

namespace {

constexpr std::string_view kCut = "…";

/// The length of the valid UTF-8 sequence at the start of `text` and its code
/// point; 0 when it is not one (overlong forms and surrogates are not).
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  codePoint = value;
  return length;
}

bool breaksOrReorders(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isWhiteSpace(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string escape(std::string_view text, bool spacesToo, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  std::size_t fits = 0;  // the longest prefix of whole pieces that leaves room for the cut mark
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(text, c);
    // A field escapes its backslashes too, so that each escape in it reads back to one text.
    if (length != 0 && !breaksOrReorders(c) && !(spacesToo && (isWhiteSpace(c) || c == '\\'))) {
      escaped.append(text.substr(0, length));
    } else if (length == 1 && c == '\n') {
      escaped += "\\n";
    } else if (length == 1 && c == '\r') {
      escaped += "\\r";
    } else if (length == 1 && c == '\t') {
      escaped += "\\t";
    } else {
      if (length == 0) length = 1;  // a byte that is no UTF-8: escaped on its own
      for (std::size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        escaped += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      }
    }
    text.remove_prefix(length);
    if (escaped.size() > limit) {
      escaped.resize(fits);
      return escaped.append(kCut);
    }
    if (escaped.size() + kCut.size() <= limit) fits = escaped.size();
  }
  return escaped;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  char32_t ignored = 0;
  return text.empty() ? 0 : decodeUtf8(text, ignored);
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      out += {'\\', 'u', 'd', 'c', kHex[b >> 4], kHex[b & 15]};
      length = 1;
    } else if (b == '"' || b == '\\') {
      out += {'\\', static_cast<char>(b)};
    } else if (b < 0x20) {
      switch (b) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

std::string escapeControls(std::string_view text, std::size_t limit) { return escape(text, false, limit); }

std::string escapeWord(std::string_view text, std::size_t limit) { return escape(text, true, limit); }

std::string noteLine(std::string_view text) { return "lumafen-setup: " + escapeControls(text) + "\n"; }

}  // namespace lumafen
