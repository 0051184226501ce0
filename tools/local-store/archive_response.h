#pragma once
// The archive download's answer: the file streamed from disk in chunks of 1 MiB,
// so memory stays bounded whatever its size, optionally without a length and with
// one of the body faults that a download has to survive.

#include <httplib.h>

#include <filesystem>

#include "options.h"

namespace lumafen::store {

/// Fills `response` with status 200 and the content of `file` as application/zip,
/// with a Content-Length unless --no-length asks for chunked transfer. After
/// `options.faultAfter` bytes the body fault is played out:
/// - dropAfter: the client gets those bytes, then the connection is reset;
/// - shortBody: with a length, the connection is closed in the orderly way; without
///   one, the chunked body ends properly, so the answer is complete but short;
/// - stallAfter: nothing more is sent and the connection stays open until the client
///   leaves, the server begins stopping, or 120 seconds pass.
/// A fault point at or past the end sends the whole file. With a length, one byte
/// range of `request` is answered 206 with its Content-Range, and a range the file
/// does not hold 416 with "Content-Range: bytes */SIZE"; without one, every request
/// gets the whole file with 200. Raises std::runtime_error when the file cannot be
/// opened.
void serveArchive(const Options& options, const std::filesystem::path& file, const httplib::Request& request,
                  httplib::Response& response);

}  // namespace lumafen::store
