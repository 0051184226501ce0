/*
 * Looks compression methods up by number: kMethods gives the slot and name of those with a
 * decoder, and a fixed list names others that can only be reported.
 */
#include "decoders.h"

namespace ditto {

std::size_t methodSlot(std::uint16_t number) {
  for (std::size_t slot = 0; slot < kMethodCount; ++slot)
    if (kMethods[slot].number == number) return slot;
  return kMethodCount;
}

// The names the zip format's own list gives the methods.
std::string compressionName(std::uint16_t method) {
  // The table goes first, so 93 is named from kMethods while 20, which has no slot, gets
  // "Zstandard" from the switch.
  if (const std::size_t slot = methodSlot(method); slot < kMethodCount) return kMethods[slot].name;
  switch (method) {
    case 1: return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5: return "Reduce";
    case 6: return "Implode";
    case 7: return "Tokenize";
    case 9: return "Deflate64";
    case 10: return "PKWARE DCL Implode";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20: return "Zstandard";
    case 94: return "MP3";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES encryption";
    default: return "";
  }
}

}  // namespace ditto
