#pragma once
// The SHA-256 digest of a file, read in bounded chunks so that archives of any
// size can be hashed.

#include <filesystem>
#include <string>

namespace lumafen::store {

/// The digest of `file` as 64 lower-case hexadecimal characters; raises
/// std::runtime_error when the file cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace lumafen::store
