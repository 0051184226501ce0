#pragma once
// The archive download's answer: the file streamed from disk in chunks of 1 MiB,
// so memory stays bounded whatever its size, whole or one byte range of it,
// optionally without a length and with one of the body faults that a download has
// to survive.

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "options.h"

namespace lumafen::store {

/// One satisfiable byte range of a file: its first byte and length.
struct ByteRange {
  std::uint64_t first = 0, length = 0;
};

/// Fills `response` with status 200 and the content of `file` as application/zip,
/// with a Content-Length unless --no-length asks for chunked transfer. After
/// `options.faultAfter` bytes the body fault is played out:
/// - dropAfter: the client gets those bytes, then the connection is reset;
/// - shortBody: with a length, the connection is closed in the orderly way; without
///   one, the chunked body ends properly, so the answer is complete but short;
/// - stallAfter: nothing more is sent and the connection stays open until the client
///   leaves, the server begins stopping, or 120 seconds pass.
/// A fault point at or past the end sends the whole file. Raises std::runtime_error
/// when the file cannot be opened.
///
/// With a Range header of one byte range that the file satisfies ("bytes=A-B",
/// "bytes=A-", "bytes=-N"), the answer is 206 with that range's bytes and
/// "Content-Range: bytes A-B/TOTAL", B cut to the file's last byte; the fault
/// point then counts within those bytes. A single range starting at or past the
/// end is answered 416 with "Content-Range: bytes */TOTAL". Several ranges, a
/// header of another form, or an If-Range (nothing here validates one) get the
/// whole file with 200, as a server may answer any Range request.
void serveArchive(const Options& options, const std::filesystem::path& file, const httplib::Request& request,
                  httplib::Response& response);

/// Sets the status and range headers of an answer of `total` bytes to `request`
/// as serveArchive describes, and returns the bytes to send; nullopt when the
/// answer is complete as it is (416).
std::optional<ByteRange> answerRange(const httplib::Request& request, httplib::Response& response,
                                     std::uint64_t total);

/// The answer a Range header's value `header` asks of a file of `size` bytes:
/// nullopt for the whole file (no range, several, or a form not read), a range of
/// length 0 for an unsatisfiable single range, else the range.
std::optional<ByteRange> requestedRange(const std::string& header, std::uint64_t size);

}  // namespace lumafen::store
