/*
 * Splits the raw bytes of a request into a JSON object and appends it to the log as one line.
 * Splitting is lenient: a malformed request still gives an entry, with empty parts where something
 * is absent.
 */
#include "request_log.h"

#include <stdexcept>

namespace lumafen::store {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

nlohmann::ordered_json describeRequest(const std::string& transcript) {
  const auto headEnd = transcript.find("\r\n\r\n");
  const std::string head = transcript.substr(0, headEnd);
  const std::string body = headEnd == std::string::npos ? "" : transcript.substr(headEnd + 4);

  std::vector<std::string> lines;
  // The condition admits a start equal to the size, so even an empty head gives one line and
  // front() below is valid.
  for (std::string::size_type start = 0; start <= head.size();) {
    auto end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  // Request line: METHOD SP TARGET SP VERSION.
  const std::string& requestLine = lines.front();
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  nlohmann::ordered_json entry{{"method", requestLine.substr(0, firstSpace)},
                       {"path", firstSpace == lastSpace ? "" : requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1)},
                       {"version", firstSpace == lastSpace ? "" : requestLine.substr(lastSpace + 1)}};
  auto headers = nlohmann::ordered_json::array();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Name and value go in as a two-element array, which keeps repeated headers and their order.
    headers.push_back({lines[i].substr(0, colon), trimmed(lines[i].substr(colon + 1))});
  }
  entry["headers"] = headers;
  entry["body"] = body;
  return entry;
}

RequestLog::RequestLog(const std::filesystem::path& file) : out_(file, std::ios::app | std::ios::binary) {
  if (!out_) throw std::runtime_error("Cannot open the request log " + file.string() + " for writing.");
}

void RequestLog::record(const std::string& transcript) {
  // Bytes that are not valid UTF-8 are replaced, since dump() would otherwise throw. The text is
  // built before locking, so the mutex covers only the write.
  const std::string line =
      describeRequest(transcript).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  out_ << line << '\n' << std::flush;
}

}  // namespace lumafen::store
