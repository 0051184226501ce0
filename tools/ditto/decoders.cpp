/*
 * Maps a zip method number to whether it can be decoded, to a readable name and to a decoder.
 * isDecodable and makeDecoder accept the same six methods and must change together;
 * compressionName knows more, so having a name does not mean a method can be decoded.
 */
#include "decoders.h"

namespace ditto {

bool isDecodable(std::uint16_t method) {
  switch (static_cast<Compression>(method)) {
    case Compression::Stored:
    case Compression::Deflate:
    case Compression::Bzip2:
    case Compression::Lzma:
    case Compression::Zstd:
    case Compression::Xz: return true;
  }
  // Reached by numbers that match no case, such as 9 (Deflate64).
  return false;
}

// The names the zip format's own list gives the methods.
std::string compressionName(std::uint16_t method) {
  switch (method) {
    case 0: return "no compression";
    case 1: return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5: return "Reduce";
    case 6: return "Implode";
    case 7: return "Tokenize";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 10: return "PKWARE DCL Implode";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20:
    case 93: return "Zstandard";
    case 94: return "MP3";
    case 95: return "xz";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES encryption";
    // Numbers without a name here, such as 11, give an empty string.
    default: return "";
  }
}

std::unique_ptr<Decoder> makeDecoder(Compression method, unsigned char* buffer,
                                     std::size_t capacity) {
  switch (method) {
    // Takes no buffer, since stored bytes are passed on straight from the input.
    case Compression::Stored: return makeStoredDecoder();
    case Compression::Deflate: return makeDeflateDecoder(buffer, capacity);
    case Compression::Bzip2: return makeBzip2Decoder(buffer, capacity);
    case Compression::Lzma: return makeLzmaDecoder(buffer, capacity);
    case Compression::Zstd: return makeZstdDecoder(buffer, capacity);
    case Compression::Xz: return makeXzDecoder(buffer, capacity);
  }
  // A value cast from an undecodable number ends here as null.
  return nullptr;
}

}  // namespace ditto
