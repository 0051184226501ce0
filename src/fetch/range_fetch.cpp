/*
 * Fetches chosen byte ranges of one remote file and writes each at its own offset in a local file.
 * `mergeRanges` joins ranges that lie close together, to save requests; `fetchRanges` checks its
 * ranges against the file's length, then asks for them one after another through one connection
 * object. An answer counts only when its headers fit the range exactly and its body has exactly
 * the range's length; otherwise `RangeRefused` is raised. The content itself is not compared with
 * a digest here.
 */
#include "fetch/range_fetch.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/settings.h"
#include "core/text.h"
#include "fetch/transfer_rules.h"
#include "platform/files.h"
#include "platform/url_session.h"

namespace lumafen {

namespace {

/// Bytes of header lines an exchange for one range may take, redirects included.
constexpr std::uint64_t kHeaderRoom = 1 << 20;

/// The last byte of a non-empty range.
std::uint64_t lastOf(const ByteRange& range) { return range.offset + range.length - 1; }

// For the error message only: offset 900 and length 200 of a 1000-byte file read "900-1099/1000".
std::string asked(const ByteRange& range, std::uint64_t total) {
  return std::to_string(range.offset) + "-" + std::to_string(lastOf(range)) + "/" + std::to_string(total);
}

/// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // "12a" stops before the end of the text and a value beyond 64 bits sets the error, so both give
  // nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both ends are inclusive: "bytes 0-99/1000" describes 100 bytes.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

/// "bytes A-B/TOTAL", as RFC 9110 writes a satisfied range; nothing for any other text.
std::optional<ContentRange> contentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1, slash - dash - 1));
  auto total = number(text.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// Only `text` is folded to lower case, and only its ASCII letters, so `prefix` must be given in
// lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/// Why `response` cannot be the answer to `range` of a file of `total` bytes, or "".
std::string refusalOf(const platform::Response& response, const ByteRange& range, std::uint64_t total) {
  if (!response.isHttp) return "the answer to the range request is not an HTTP answer";
  // A 200 carries the whole file from byte 0, which would be written at the range's offset if it
  // were let through.
  if (response.statusCode == 200) return "the server ignored the range request (200)";
  if (response.statusCode != 206)
    return "the server answered " + std::to_string(response.statusCode) + " to a range request";
  if (startsWithNoCase(response.header("content-type").value_or(""), "multipart/"))
    return "the server sent a multipart answer to a request for one range";
  // The range is of the archive's own bytes: an encoded answer holds other bytes.
  if (const auto encoding = response.header("content-encoding"); encoding && !encoding->empty() && *encoding != "identity")
    return "the server sent the range encoded (" + *encoding + ")";
  const auto field = response.header("content-range");
  // A repeated Content-Range is treated like an unreadable one, since the copies could disagree.
  const auto got = field && response.headerCount("content-range") == 1 ? contentRange(*field) : std::nullopt;
  if (!got) return "the server's answer has no readable Content-Range";
  if (got->total != total)
    return "the server gives the file's length as " + std::to_string(got->total) + " bytes, not " +
           std::to_string(total);
  if (got->first != range.offset || got->last != lastOf(range))
    return "the server sent the range " + std::to_string(got->first) + "-" + std::to_string(got->last) +
           " instead of " + std::to_string(range.offset) + "-" + std::to_string(lastOf(range));
  // A missing length is accepted, as the received bytes are counted anyway; an unreadable one
  // compares unequal to any length and is refused.
  if (const auto length = response.header("content-length"); length && number(*length) != range.length)
    return "the server announced " + *length + " bytes for a range of " + std::to_string(range.length);
  return "";
}

}  // namespace

// The base is built before the member, so `why` is still whole when the sentence is filled and is
// moved from only afterwards.
RangeRefused::RangeRefused(std::string why)
    // TRANSLATORS: %s is a short phrase in English, kept as it is for the notes and reports of scripts.
    : Failure(fill(text("The server's answer to a request for part of the archive can't be used: %s."), {why})),
      reason(std::move(why)) {}

std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, std::uint64_t gap) {
  // Empty ranges go first: they ask for nothing, yet could bridge two neighbours, and `lastOf` has
  // no meaning for them.
  std::erase_if(ranges, [](const ByteRange& range) { return range.length == 0; });
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Ends are kept one past the last byte, saturated, so that no sum wraps.
  auto endOf = [&](const ByteRange& range) {
    return range.length > kMost - range.offset ? kMost : range.offset + range.length;
  };
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      const std::uint64_t end = endOf(last);
      const std::uint64_t reach = gap > kMost - end ? kMost : end + gap;
      // With a gap of 50, 0-99 and a range starting at 150 are joined and the 50 bytes between are
      // fetched too; with 49 they stay apart. Sorting by offset makes the last merged range the
      // only one to compare with.
      if (range.offset <= reach) {
        // The larger end is kept because a range may lie wholly inside the one before it: 0-99
        // followed by 10-29 stays 0-99.
        last.length = std::max(end, endOf(range)) - last.offset;
        continue;
      }
    }
    merged.push_back(ByteRange{range.offset, endOf(range) - range.offset});
  }
  return merged;
}

std::uint64_t fetchRanges(const Source& source, const std::vector<ByteRange>& ranges, std::uint64_t totalLength,
                          const std::string& file,
                          const std::function<void(std::uint64_t received, std::uint64_t total)>& progress) {
  return fetchRanges(source, ranges, totalLength, file, progress, kTransferTimeout);
}

std::uint64_t fetchRanges(const Source& source, const std::vector<ByteRange>& ranges, std::uint64_t totalLength,
                          const std::string& file,
                          const std::function<void(std::uint64_t received, std::uint64_t total)>& progress,
                          std::chrono::milliseconds timeout) {
  std::uint64_t sum = 0;
  for (const ByteRange& range : ranges) {
    // Every range is checked before the file is opened or anything is requested. Testing the
    // offset first keeps the subtraction from wrapping: in a file of 1000 bytes, offset 900 leaves
    // 100, so a length of 200 is refused.
    if (range.offset > totalLength || range.length > totalLength - range.offset)
      throw std::invalid_argument("A range reaches past the end of the file: " + asked(range, totalLength));
    sum += range.length;
  }

  platform::FileWriter writer(file);
  platform::KeptConnection connection;
  std::uint64_t received = 0;
  for (const ByteRange& range : ranges) {
    // `lastOf` would give a wrong last byte for an empty range, and at offset 0 it would wrap.
    if (range.length == 0) continue;
    platform::Request request;
    request.url = source.url;
    // Only what the store's digest will check may come over plain http from any host.
    request.plainHttpAnywhere = !source.mirror.empty();
    request.headers = {{"User-Agent", settings().userAgent},
                       {"Range", "bytes=" + std::to_string(range.offset) + "-" + std::to_string(lastOf(range))},
                       {"Accept-Encoding", "identity"}};
    request.timeout = timeout;
    request.minimumRate = kLeastRate;
    // The range and room for the header lines of every answer, redirects included.
    request.maxAnswerSize = static_cast<std::size_t>(std::min<std::uint64_t>(
        range.length + kHeaderRoom, std::numeric_limits<std::size_t>::max()));

    std::uint64_t got = 0;
    // What the callbacks raised: the installer's own verdict, passed on unchanged.
    std::exception_ptr own;
    // Notes in `own` whatever a callback raises, be it a refusal, a failed write or an error from
    // `progress`, before letting it travel out through `run`.
    auto ownVerdict = [&own](auto step) {
      try {
        step();
      } catch (...) {
        own = std::current_exception();
        throw;
      }
    };
    platform::Response response;
    try {
      response = connection.run(
          request,
          [&](const platform::Response& answer) {
            ownVerdict([&] {
              if (std::string why = refusalOf(answer, range, totalLength); !why.empty()) throw RangeRefused(why);
            });
          },
          [&](const char* data, std::size_t size) {
            ownVerdict([&] {
              // `got` never exceeds the range's length, so the subtraction can't wrap. The check
              // precedes the write, so surplus bytes never spill into what follows the range.
              if (size > range.length - got) throw RangeRefused("the server sent more than the range asked for");
              writer.writeAt(range.offset + got, data, size);
              got += size;
              received += size;
              // `got` restarts with each range while `received` runs across them all, so progress
              // is measured against the sum of the ranges, not the file's length.
              if (progress) progress(received, sum);
            });
          });
    } catch (...) {
      // Without this test a refused answer or a full disk would be reported as a broken transfer.
      if (own) throw;
      throw unfinishedTransfer(source.mirror, std::current_exception());
    }
    // The response `run` returns is judged as well, so a range is not accepted on the header
    // callback alone.
    if (std::string why = refusalOf(response, range, totalLength); !why.empty()) throw RangeRefused(why);
    // Surplus was refused during the transfer, so only a short body can differ here.
    if (got != range.length)
      throw RangeRefused("the server sent " + std::to_string(got) + " of the range's " + std::to_string(range.length) +
                         " bytes");
  }
  writer.close();
  // Equal to the sum of the ranges' lengths, since each range has arrived in full by now.
  return received;
}

}  // namespace lumafen
